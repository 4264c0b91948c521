// The recipe store's interface over the desktop application's database.
#pragma once

namespace tarnwick {

class Storage {
 public:
  virtual ~Storage() = default;
};

}  // namespace tarnwick

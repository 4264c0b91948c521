// The server's standard streams, made safe to rely on at start-up.
#pragma once

namespace tarnwick {

// Opens /dev/null on each of standard input, output and error that is
// closed, so that no descriptor the server opens later takes its place and
// is read or written as that stream. Call first.
void open_missing_standard_streams();

}  // namespace tarnwick

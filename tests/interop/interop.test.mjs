// Drives the built server with the official MCP TypeScript SDK client over
// stdio, as an agent's host would, on a fresh database with the application's tables.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { LATEST_PROTOCOL_VERSION } from "@modelcontextprotocol/sdk/types.js";

const root = resolve(fileURLToPath(new URL(".", import.meta.url)), "../..");
const bin = process.env.TARNWICK_MCP_BIN ?? join(root, "build/tarnwick_mcp");
const dir = mkdtempSync(join(tmpdir(), "tarnwick-interop-"));
const db = join(dir, "tarnwick.db");
let client;
let transport;
let negotiated;

before(async () => {
  // The build's own program gives a new database the application's tables.
  execFileSync(join(dirname(bin), "tarnwick_prepare_db"), [db]);
  transport = new StdioClientTransport({ command: bin, args: [db], stderr: "pipe" });
  // The client hands the version the server answered to transports that ask.
  transport.setProtocolVersion = (version) => {
    negotiated = version;
  };
  client = new Client({ name: "tarnwick-interop", version: "1.0.0" });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  rmSync(dir, { recursive: true, force: true });
});

// The tool's JSON result, parsed from its one text content item.
async function call(name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return { value: JSON.parse(result.content[0].text), isError: result.isError };
}

test("initialize answers with the client's own protocol version and the server's identity", () => {
  assert.deepEqual(client.getServerVersion(), { name: "tarnwick", version: "2.4.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.equal(negotiated, LATEST_PROTOCOL_VERSION);
});

test("the client accepts all 18 tools and their schemas", async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), [
    "search_recipes", "create_recipe", "list_active_ports", "check_command_safety", "run_command",
    "kill_process", "run_recipe", "get_recent_executions", "get_execution", "list_terminal_sessions",
    "get_terminal_buffer", "save_execution_as_recipe", "list_workflows", "get_workflow",
    "create_workflow", "update_workflow", "dry_run_workflow", "run_workflow",
  ]);
  for (const tool of tools) {
    assert.equal(tool.inputSchema.type, "object", tool.name);
    assert.ok(tool.description.length > 0, tool.name);
  }
});

test("recipes are created and found again", async () => {
  const created = await call("create_recipe", {
    title: "List files",
    description: "Shows the working directory",
    commands: [{ command_text: "ls -la" }],
  });
  assert.equal(created.isError, false);
  assert.equal(created.value.created, true);
  assert.equal(created.value.title, "List files");

  const found = await call("search_recipes", { query: "LIST" });
  assert.equal(found.isError, false);
  assert.equal(found.value.count, 1);
  assert.deepEqual(found.value.recipes[0].commands, ["ls -la"]);
  assert.equal(found.value.recipes[0].id, created.value.id);
});

test("run_command runs through /bin/sh and keeps the streams apart", async () => {
  const { value, isError } = await call("run_command", { command: "printf out; printf err >&2; exit 3" });
  assert.equal(isError, false);
  assert.deepEqual(value, { exit_code: 3, stdout: "out", stderr: "err" });
});

test("check_command_safety reports dangerous patterns", async () => {
  const { value, isError } = await call("check_command_safety", { command: "sudo rm -rf /" });
  assert.equal(isError, false);
  assert.equal(value.is_safe, false);
  assert.equal(value.warnings.length, 2);
});

test("a workflow is created and run step by step", async () => {
  const created = await call("create_workflow", {
    name: "Greet",
    steps: [{ command_text: "echo one" }, { command_text: "echo two", name: "second" }],
  });
  assert.equal(created.isError, false);
  assert.equal(created.value.steps, 2);

  const run = await call("run_workflow", { workflow_id: created.value.workflow_id });
  assert.equal(run.isError, false);
  assert.equal(run.value.workflow, "Greet");
  assert.deepEqual(run.value.results.map((r) => r.stdout), ["one\n", "two\n"]);
});

test("a failing call is marked isError", async () => {
  const { value, isError } = await call("run_command", {});
  assert.equal(isError, true);
  assert.deepEqual(value, { error: "command is required" });
});

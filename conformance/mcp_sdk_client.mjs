// Drives `rorara mcp` with the MCP SDK's own client: lists the tools, calls
// kevro_diagnostics, then cancels a call the daemon cannot answer yet (the test has stopped
// it) and checks that no answer for it ever arrives. Steps are synchronised with the test
// over standard input and output: the script prints a line and waits for one.
//
// usage: node mcp_sdk_client.mjs <rorara binary>   (KEVRO_MCP_* in the environment)
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const lines = createInterface({ input: process.stdin });
const next = () => new Promise((resolve) => lines.once("line", resolve));
const say = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");

const transport = new StdioClientTransport({
  command: process.argv[2],
  args: ["mcp"],
  env: {
    PATH: process.env.PATH,
    KEVRO_MCP_TOKEN: process.env.KEVRO_MCP_TOKEN,
    KEVRO_MCP_ADDR: process.env.KEVRO_MCP_ADDR,
  },
  stderr: "inherit",
});
const errors = [];
const client = new Client({ name: "rorara-conformance", version: "1.0.0" });
client.onerror = (e) => errors.push(String(e));
await client.connect(transport);

const { tools } = await client.listTools();
const diag = await client.callTool({ name: "kevro_diagnostics", arguments: {} });
say({
  step: "listed",
  server: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  tools: tools.map((t) => t.name),
  schemas_are_objects: tools.every((t) => t.inputSchema?.type === "object"),
  diagnostics_is_error: diag.isError ?? false,
  diagnostics_pane: JSON.parse(diag.content[0].text).pane.id,
});

await next(); // the daemon is stopped now
const abort = new AbortController();
const cancelled = client
  .callTool({ name: "kevro_diagnostics", arguments: {} }, undefined, { signal: abort.signal })
  .then((r) => "answered: " + JSON.stringify(r), (e) => "rejected: " + (e?.message ?? e));
setTimeout(() => abort.abort("the test cancels it"), 300);
const outcome = await cancelled;
// The shim answers ping itself and reads its input in order: once the ping is answered, it
// has taken in the cancellation, and the daemon may run again.
await client.ping();
say({ step: "cancel", outcome });

await next(); // the daemon runs again
await new Promise((r) => setTimeout(r, 1000)); // room for a stray answer to arrive
await client.ping();
say({ step: "done", errors });
await client.close();
process.exit(0);

// Connects to Welmora's MCP endpoint with the official MCP client over Streamable HTTP, the way
// an agent would, and prints what it saw as one JSON object for the test that runs it.
// Usage: node client.mjs URL KEY READ_PATH WRITE_PATH
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, key, readPath, writePath] = process.argv.slice(2);
if (!writePath) {
  console.error("usage: node client.mjs URL KEY READ_PATH WRITE_PATH");
  process.exit(2);
}

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${key}` } },
});
const client = new Client({ name: "welmora-test-client", version: "1.0.0" });
await client.connect(transport);

const listed = await client.listTools();
const read = await client.callTool({ name: "read_note", arguments: { path: readPath } });
const written = await client.callTool({
  name: "write_note",
  arguments: { path: writePath, content: "written by the client", mode: "create" },
});
const refused = await client.callTool({ name: "no_such_tool", arguments: {} });
await client.ping();

const report = {
  server: client.getServerVersion(),
  protocolVersion: transport.protocolVersion ?? null,
  tools: listed.tools.map((tool) => tool.name),
  read,
  written,
  refused,
};
await client.close();
process.stdout.write(JSON.stringify(report));

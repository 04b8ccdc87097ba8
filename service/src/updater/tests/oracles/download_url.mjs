// Reads one URL per line on stdin and prints a JSON array with, per line, what Node's WHATWG URL makes of it:
// null when it does not parse, else {protocol, hostname, port, username, password, search, hash, segments} with
// the path split after its leading "/" at every "/".
import { createInterface } from "node:readline";

const rl = createInterface({ input: process.stdin });
const out = [];
for await (const line of rl) {
  try {
    const u = new URL(line);
    out.push({ protocol: u.protocol, hostname: u.hostname, port: u.port, username: u.username,
               password: u.password, search: u.search, hash: u.hash, segments: u.pathname.slice(1).split("/") });
  } catch {
    out.push(null);
  }
}
process.stdout.write(JSON.stringify(out));

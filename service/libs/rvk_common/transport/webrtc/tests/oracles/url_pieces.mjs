// Reads one URL per line on stdin and prints, per line, what Node's WHATWG URL gives for it as JSON:
// {"scheme", "host", "port", "username", "password", "path"} with the user name and password percent-decoded, or
// null when the text is no URL.
import { createInterface } from "node:readline";

const rl = createInterface({ input: process.stdin });
const out = [];
for await (const line of rl) {
  try {
    const url = new URL(line);
    out.push({
      scheme: url.protocol.replace(/:$/, ""),
      host: url.hostname,
      port: url.port,
      username: decodeURIComponent(url.username),
      password: decodeURIComponent(url.password),
      path: url.pathname,
    });
  } catch {
    out.push(null);
  }
}
process.stdout.write(JSON.stringify(out));

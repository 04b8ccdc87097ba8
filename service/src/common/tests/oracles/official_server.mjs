// Reads one address per line on stdin and prints a JSON array with, per line, whether Node's WHATWG URL finds the
// official public domain (argv[2]) or one of its subdomains as its host: the address is parsed as a URL, and again
// with "http://" in front when that fails or gives no host; one trailing "." of the host is ignored.
import { createInterface } from "node:readline";

const domain = process.argv[2];
const hostOf = (text) => {
  try {
    const url = new URL(text);
    return url.host === "" ? null : url.hostname;
  } catch {
    return null;
  }
};
const rl = createInterface({ input: process.stdin });
const out = [];
for await (const line of rl) {
  let host = hostOf(line);
  if (host === null) host = hostOf("http://" + line);
  if (host !== null && host.endsWith(".")) host = host.slice(0, -1);
  out.push(host !== null && (host === domain || host.endsWith("." + domain)));
}
process.stdout.write(JSON.stringify(out));

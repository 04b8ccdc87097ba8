// Parses each URL of a JSON array (read from standard input) with Node's built-in WHATWG URL class and prints
// one JSON array of results: the serialisation and components, or {"ok": false} when Node refuses the text.
import { readFileSync } from 'node:fs';

const inputs = JSON.parse(readFileSync(0, 'utf8'));
const results = inputs.map((text) => {
  try {
    const url = new URL(text);
    return {
      ok: true,
      href: url.href,
      protocol: url.protocol,
      username: url.username,
      password: url.password,
      hostname: url.hostname,
      port: url.port,
      pathname: url.pathname,
      search: url.search,
      hash: url.hash,
    };
  } catch (error) {
    return { ok: false, code: String(error.code) };
  }
});
process.stdout.write(JSON.stringify(results));

// Applies setters of Node's built-in WHATWG URL class ("port" or "hostname") to each line of standard input,
// "<url> <setter> <value> [<setter> <value> ...]" in the order given, and prints the resulting href, one a line.
import { readFileSync } from 'node:fs';

for (const line of readFileSync(0, 'utf8').split('\n')) {
  if (line === '') continue;
  const [text, ...setters] = line.split(' ');
  const url = new URL(text);
  for (let i = 0; i + 1 < setters.length; i += 2) url[setters[i]] = setters[i + 1];
  console.log(url.href);
}

// Applies one setter of Node's built-in WHATWG URL class ("port" or "hostname") to each line of standard input,
// "<url> <setter> <value>", and prints the resulting href, one a line.
import { readFileSync } from 'node:fs';

for (const line of readFileSync(0, 'utf8').split('\n')) {
  if (line === '') continue;
  const [text, setter, value] = line.split(' ');
  const url = new URL(text);
  url[setter] = value;
  console.log(url.href);
}

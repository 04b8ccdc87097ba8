// For each host of a JSON array (read from standard input): Node's url.domainToASCII of the percent-decoded
// host, "" when Node refuses it (as domainToASCII itself reports a refusal) or the host does not decode.
import { readFileSync } from 'node:fs';
import url from 'node:url';

const inputs = JSON.parse(readFileSync(0, 'utf8'));
const results = inputs.map((host) => {
  let decoded;
  try {
    decoded = decodeURIComponent(host);
  } catch (error) {
    return '';
  }
  return url.domainToASCII(decoded);
});
process.stdout.write(JSON.stringify(results));

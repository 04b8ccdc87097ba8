// Dialog texts cut into plain and link runs by JavaScript's own RegExp, the engine whose "\s" the link pattern
// names: reads one JSON-quoted text a line and prints its runs as a JSON list of [text, isLink, url], where url is
// the link without the trailing characters . , ; ! ? that a tap leaves out.
const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter((line) => line.length > 0);
for (const line of lines) {
  const text = JSON.parse(line);
  const runs = [];
  let plainStart = 0;
  for (const match of text.matchAll(/(https?:\/\/[^\s]+)/g)) {
    if (match.index > plainStart) runs.push([text.slice(plainStart, match.index), false, '']);
    runs.push([match[0], true, match[0].replace(/[.,;!?]+$/, '')]);
    plainStart = match.index + match[0].length;
  }
  if (plainStart < text.length) runs.push([text.slice(plainStart), false, '']);
  console.log(JSON.stringify(runs));
}

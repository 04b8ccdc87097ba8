import { readFileSync } from "node:fs";
console.log([...process.argv.slice(2), readFileSync(0, "utf8")].join(" "));

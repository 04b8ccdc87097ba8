"""The whitelist entry patterns and the change-ID rules as Python's re reads them, with ipaddress beside them:
reads "ip <entry>" or "id-rule <pattern-index> <text>" lines (the text JSON-quoted) and prints one verdict a line.
For "ip" the verdict is "<regex> <ipaddress>", where ipaddress says whether the entry is an address or network
Python accepts (1/0), so that the test sees where the two agree."""
import ipaddress
import json
import re
import sys

IPV4 = (r"^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)\."
        r"(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)"
        r"(\/([1-9]|[1-2][0-9]|3[0-2])){0,1}$")
IPV6 = (r"^(((?:[0-9A-Fa-f]{1,4}))*((?::[0-9A-Fa-f]{1,4}))*::((?:[0-9A-Fa-f]{1,4}))*((?::[0-9A-Fa-f]{1,4}))*|"
        r"((?:[0-9A-Fa-f]{1,4}))((?::[0-9A-Fa-f]{1,4})){7})(\/([1-9]|[1-9][0-9]|1[0-1][0-9]|12[0-8])){0,1}$")
# JavaScript's "$" without multi-line mode is Python's \Z; \w is ASCII in both with re.ASCII.
ID_RULES = [r"^[a-zA-Z]", r"^[\w-]*\Z"]


def ip_verdict(entry):
    regex = bool(re.match(IPV4.replace("$", r"\Z"), entry) or re.match(IPV6.replace("$", r"\Z"), entry))
    try:
        ipaddress.ip_network(entry, strict=False)
        python = True
    except ValueError:
        python = False
    return "%d %d" % (regex, python)


for line in sys.stdin.read().splitlines():
    kind, _, rest = line.partition(" ")
    if kind == "ip":
        print(ip_verdict(json.loads(rest)))
    else:
        index, _, text = rest.partition(" ")
        text = json.loads(text)
        print(int(bool(text) and re.search(ID_RULES[int(index)], text, re.ASCII) is not None))

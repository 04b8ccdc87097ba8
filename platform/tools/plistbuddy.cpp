// Stand-in of the system's property-list editor, with the one form the updater uses:
//   PlistBuddy -c "Print :<key>" <file>   prints the top-level string (or number) <key> and a line feed
// The file is read by libplist (XML or binary); a missing key, another command or an unreadable file exits 1.

#include <plist/plist.h>

#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "-c" || !std::string_view(argv[2]).starts_with("Print :")) {
    std::fprintf(stderr, "Usage: PlistBuddy -c \"Print :<key>\" <file>\n");
    return 2;
  }
  const std::string key = std::string(argv[2]).substr(7);
  std::ifstream in(argv[3], std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "Error Reading File: %s\n", argv[3]);
    return 1;
  }
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
    std::fprintf(stderr, "Error Reading File: %s\n", argv[3]);
    if (root != nullptr) plist_free(root);
    return 1;
  }
  int status = 1;
  plist_t item = plist_dict_get_item(root, key.c_str());
  if (item != nullptr && plist_get_node_type(item) == PLIST_STRING) {
    char* text = nullptr;
    plist_get_string_val(item, &text);
    std::printf("%s\n", text);
    std::free(text);
    status = 0;
  } else if (item != nullptr && plist_get_node_type(item) == PLIST_UINT) {
    uint64_t value = 0;
    plist_get_uint_val(item, &value);
    std::printf("%" PRIu64 "\n", value);
    status = 0;
  } else {
    std::fprintf(stderr, "Print: Entry, \":%s\", Does Not Exist\n", key.c_str());
  }
  plist_free(root);
  return status;
}

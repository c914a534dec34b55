#pragma once
// Parses JSON output with python3's json module, independently of tolmo's own writer.
#include <string>

namespace th {

// Runs a python3 snippet with the JSON text bound to `doc` (parsed with object_pairs_hook=list,
// so key order is kept) and answers what the snippet prints; a parse error fails the test.
std::string py_json(const std::string& json_text, const std::string& snippet);

}  // namespace th

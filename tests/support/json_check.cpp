/*
 * Hands JSON to a python3 child on standard input and returns what the caller's snippet prints.
 */
#include "json_check.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"

namespace th {

std::string py_json(const std::string& json_text, const std::string& snippet) {
    // Objects become lists of pairs, so repeated keys survive; `get` takes the first match and
    // raises when there is none.
    std::string program =
        "import json, sys\n"
        "text = sys.stdin.read()\n"
        "lines = text.split('\\n')\n"
        "assert text.endswith('\\n') and len(lines) == 2, 'not one line: %r' % text\n"
        "doc = json.loads(lines[0], object_pairs_hook=lambda p: dict(p) if False else p)\n"
        "def keys(o): return [k for k, _ in o]\n"
        "def get(o, k): return [v for kk, v in o if kk == k][0]\n" +
        snippet + "\n";
    RunOptions o;
    o.input = json_text;
    Output r = run({"python3", "-c", program}, o);
    // Non-fatal: after a failure the caller still gets whatever was printed.
    EXPECT_EQ(r.code, 0) << "python3 could not check the JSON:\n" << json_text << "\n" << r.err;
    return r.out;
}

}  // namespace th

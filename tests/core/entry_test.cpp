// The text store that listings keep their names in.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/entry.hpp"

namespace {

using quorvel::TextStore;

// Views stay valid and exact as texts of every length follow, across blocks and past a block's
// size; empty texts cost nothing.
TEST(TextStore, ViewsOutliveLaterTexts) {
    TextStore store;
    std::vector<std::string> texts;
    for (int i = 0; i < 20000; ++i) texts.push_back("member/" + std::to_string(i) + ".txt");
    texts.push_back(std::string(200000, 'L'));  // longer than a block
    texts.push_back("after the long one");
    texts.push_back(std::string(65536, 'B'));  // exactly a block
    texts.push_back("");
    std::vector<std::string_view> kept;
    for (const auto& t : texts) kept.push_back(store.keep(t));
    TextStore moved = std::move(store);
    moved.keep("one more");
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ASSERT_EQ(kept[i], texts[i]) << i;
        if (!texts[i].empty()) {
            EXPECT_NE(kept[i].data(), texts[i].data());
        }
    }
}

}  // namespace

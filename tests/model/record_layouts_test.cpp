#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "model/record_keys.h"
#include "model/record_writer.h"
#include "support/json_check.h"

namespace vexol::model {
namespace {

template <typename T>
void expectUniqueKeys() {
    std::set<std::string_view> seen;
    for (const KeyInfo& k : keysOf<T>()) EXPECT_TRUE(seen.insert(k.key).second) << "repeated key " << k.key;
}

// The table a record is listed by is the one its line is written from: a
// default event (every optional group absent) has "type" and the keys written
// always, in table order. The report's cross-check reads the listing.
template <typename Event>
void expectLineFollowsListing() {
    std::string line;
    writeRecord(line, Event{});
    std::vector<std::string> expected = {"type"};
    for (const KeyInfo& k : keysOf<Event>())
        if (k.when.empty()) expected.emplace_back(k.key);
    EXPECT_EQ(test::jsonKeys(line), expected) << line;
    EXPECT_EQ(test::jsonRawValue(line, "type"), "\"" + std::string(Layout<Event>::table.type()) + "\"");
}

template <typename... Records, typename... Objects>
void checkAll(std::tuple<Records...>*, std::tuple<Objects...>*) {
    (expectUniqueKeys<Records>(), ...);
    (expectUniqueKeys<Objects>(), ...);
    (expectLineFollowsListing<Records>(), ...);
}

TEST(RecordLayoutsTest, KeysAreUniqueAndTheLineFollowsTheListing) {
    checkAll(static_cast<RecordTypes*>(nullptr), static_cast<ObjectTypes*>(nullptr));
}

}  // namespace
}  // namespace vexol::model

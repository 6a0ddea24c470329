// Scripts and tests in other languages read the record's keys from fields.json beside this file;
// it must list exactly the keys of kClientDataFields, in their order.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/record/client_data.h"

namespace netcheck {
namespace {

TEST(FieldList, JsonFileListsTheTableKeysInOrder) {
  std::string expected = "[\n";
  for (std::size_t i = 0; i < kClientDataFields.size(); ++i) {
    expected += "  ";
    appendJsonString(expected, kClientDataFields[i].key);
    expected += i + 1 < kClientDataFields.size() ? ",\n" : "\n";
  }
  expected += "]\n";

  std::ifstream in(NETCHECK_FIELD_LIST, std::ios::binary);
  ASSERT_TRUE(in) << "cannot read " << NETCHECK_FIELD_LIST;
  std::ostringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), expected) << NETCHECK_FIELD_LIST << " must be, byte for byte:\n"
                                     << expected;
}

}  // namespace
}  // namespace netcheck

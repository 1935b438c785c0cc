/*
 * Checks the ordering of object identifiers, and who owns the id arrays through copy, append and
 * the freeing of a binding list. The inputs are vectors seen through borrowed views; the copy and
 * the list use the library's allocator because the library frees them.
 */
#include "plat/snmp.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
using namespace plat;

// The view points into the vector, so it holds only while the vector lives unresized, and must not
// be passed to SnmpUtilOidFree.
struct Oid {
  std::vector<UINT> ids;
  AsnObjectIdentifier view() { return {static_cast<UINT>(ids.size()), ids.data()}; }
};

TEST(SnmpOid, ComparisonIsNumericAndAPrefixSortsFirst) {
  struct Case {
    std::vector<UINT> a, b;
    int sign;
  } cases[] = {
      {{1, 3, 6}, {1, 3, 6}, 0},       {{1, 4, 2}, {1, 4, 10}, -1},  // not a text order
      {{1, 4}, {1, 4, 0}, -1},         {{1, 5}, {1, 4, 9}, 1},
      {{}, {1}, -1},                   {{2}, {1, 99, 99}, 1},
  };
  // Each pair is compared in both directions, and the result is reduced to -1, 0 or 1 so that only
  // its sign matters.
  for (auto& c : cases) {
    Oid a{c.a}, b{c.b};
    auto va = a.view(), vb = b.view();
    int got = SnmpUtilOidCmp(&va, &vb);
    EXPECT_EQ((got > 0) - (got < 0), c.sign);
    got = SnmpUtilOidCmp(&vb, &va);
    EXPECT_EQ((got > 0) - (got < 0), -c.sign);
  }
  Oid a{{1, 3, 6, 1}}, b{{1, 3, 6, 2}};
  auto va = a.view(), vb = b.view();
  EXPECT_EQ(SnmpUtilOidNCmp(&va, &vb, 3), 0) << "only the first n count";
  EXPECT_LT(SnmpUtilOidNCmp(&va, &vb, 4), 0);
}

TEST(SnmpOid, CopyAppendAndFreeOwnTheirIds) {
  Oid prefix{{1, 3, 6}}, suffix{{4, 1}};
  auto vp = prefix.view(), vs = suffix.view();
  AsnObjectIdentifier copy;
  ASSERT_EQ(SnmpUtilOidCpy(&copy, &vp), 1);
  ASSERT_EQ(SnmpUtilOidAppend(&copy, &vs), 1);
  ASSERT_EQ(copy.idLength, 5u);
  EXPECT_EQ(std::vector<UINT>(copy.ids, copy.ids + 5), (std::vector<UINT>{1, 3, 6, 4, 1}));
  prefix.ids[0] = 9;  // the copy is its own
  EXPECT_EQ(copy.ids[0], 1u);

  SnmpVarBindList list;
  list.len = 2;
  list.list = static_cast<SnmpVarBind*>(SnmpUtilMemAlloc(2 * sizeof(SnmpVarBind)));
  SnmpUtilOidCpy(&list.list[0].name, &copy);
  list.list[0].value.asnType = ASN_OCTETSTRING;
  list.list[0].value.asnValue.string = {static_cast<BYTE*>(SnmpUtilMemAlloc(3)), 3, TRUE};
  // The list now owns the ids of copy; freeing copy as well would release them twice.
  list.list[1].name = copy;  // handed over
  list.list[1].value.asnType = ASN_INTEGER;
  SnmpUtilVarBindListFree(&list);  // leak-checked under the sanitizers
  EXPECT_EQ(list.len, 0u);
  EXPECT_EQ(list.list, nullptr);
}

}  // namespace

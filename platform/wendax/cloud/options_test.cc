// Tests of the type-keyed option bag.
#include "wendax/cloud/options.h"
#include <gmock/gmock.h>
#include <functional>
#include <set>
#include <string>
#include <utility>

namespace wendax {
namespace cloud {
// Exercises the option bag with small tag types, each naming the type of the value it stands for.
// The tags are never constructed: the bag uses their type as the key and stores a value of the
// nested `Type`. The tests go from absent options through setting, removing and inserting to
// copies and moves. Each test builds its own bags; what they share is the default value that `get`
// returns for an absent option, one object per value type.
WENDAX_CLOUD_INLINE_NAMESPACE_BEGIN
namespace {

struct IntOption {
  using Type = int;
};
struct DoubleOption {
  using Type = double;
};
struct BoolOption {
  using Type = bool;
};
struct StringOption {
  using Type = std::string;
};
struct CallableOption {
  using Type = std::function<int(int)>;
};
struct SetOption {
  using Type = std::set<std::string>;
};

// The bag is const, so these reads cannot insert anything. The default is built with `T{}`, which
// makes an int 0 and a std::function empty, hence false.
TEST(OptionsTest, AbsentOptionsYieldDefaultValues) {
  Options const opts;
  EXPECT_FALSE(opts.has<IntOption>());
  EXPECT_EQ(opts.get<IntOption>(), 0);
  EXPECT_EQ(opts.get<DoubleOption>(), 0.0);
  EXPECT_FALSE(opts.get<BoolOption>());
  EXPECT_EQ(opts.get<StringOption>(), "");
  EXPECT_FALSE(opts.get<CallableOption>());
  EXPECT_TRUE(opts.get<SetOption>().empty());
  // The default is the one shared value of internal::DefaultValue.
  EXPECT_EQ(&opts.get<StringOption>(), &internal::DefaultValue<std::string>());
}

TEST(OptionsTest, SetHasGetUnset) {
  Options opts;
  opts.set<IntOption>(42).set<StringOption>("forty-two");
  opts.set<CallableOption>([](int x) { return 2 * x; });
  EXPECT_TRUE(opts.has<IntOption>());
  EXPECT_TRUE(opts.has<StringOption>());
  EXPECT_FALSE(opts.has<DoubleOption>());
  EXPECT_EQ(opts.get<IntOption>(), 42);
  EXPECT_EQ(opts.get<StringOption>(), "forty-two");
  EXPECT_EQ(opts.get<CallableOption>()(21), 42);

  // Setting again replaces the stored value, it does not keep the first.
  opts.set<IntOption>(7);
  EXPECT_EQ(opts.get<IntOption>(), 7);

  opts.unset<IntOption>();
  EXPECT_FALSE(opts.has<IntOption>());
  EXPECT_EQ(opts.get<IntOption>(), 0);
  // Unsetting an absent option is harmless.
  opts.unset<DoubleOption>();
  EXPECT_FALSE(opts.has<DoubleOption>());
}

// Both values are ints, but the key is the tag's type, so neither overwrites the other.
TEST(OptionsTest, OptionsWithTheSameValueTypeAreDistinct) {
  struct OtherIntOption {
    using Type = int;
  };
  // On a temporary, `set` returns an rvalue reference, so the finished bag is moved into `opts`,
  // not cloned.
  auto opts = Options{}.set<IntOption>(1).set<OtherIntOption>(2);
  EXPECT_EQ(opts.get<IntOption>(), 1);
  EXPECT_EQ(opts.get<OtherIntOption>(), 2);
}

TEST(OptionsTest, LookupInsertsOnlyWhenAbsent) {
  Options opts;
  // The result refers to the stored value itself, so writing 6 through it changes what `get`
  // returns.
  auto& v = opts.lookup<IntOption>(5);
  EXPECT_EQ(v, 5);
  EXPECT_TRUE(opts.has<IntOption>());
  v = 6;
  EXPECT_EQ(opts.get<IntOption>(), 6);
  // The option is present, so the 9 is ignored.
  EXPECT_EQ(opts.lookup<IntOption>(9), 6);
  EXPECT_EQ(opts.lookup<StringOption>(), "");
  EXPECT_TRUE(opts.has<StringOption>());
}

TEST(OptionsTest, CopiesAreIndependent) {
  auto original =
      Options{}.set<IntOption>(1).set<SetOption>({"a"}).set<StringOption>(
          "original");
  Options copy(original);
  copy.set<IntOption>(2);
  // Changes the set in place: if the two bags shared one stored value, "b" would appear in the
  // original too.
  copy.lookup<SetOption>().insert("b");
  copy.unset<StringOption>();
  copy.set<BoolOption>(true);

  EXPECT_EQ(original.get<IntOption>(), 1);
  EXPECT_THAT(original.get<SetOption>(), ::testing::ElementsAre("a"));
  EXPECT_EQ(original.get<StringOption>(), "original");
  EXPECT_FALSE(original.has<BoolOption>());
  EXPECT_EQ(copy.get<IntOption>(), 2);
  EXPECT_THAT(copy.get<SetOption>(), ::testing::ElementsAre("a", "b"));

  Options assigned;
  assigned.set<DoubleOption>(3.0);
  // Assignment replaces the whole content and does not merge, so the 3.0 set before is gone.
  assigned = original;
  original.set<IntOption>(3);
  EXPECT_EQ(assigned.get<IntOption>(), 1);
  EXPECT_FALSE(assigned.has<DoubleOption>());
  // Self-assignment keeps the values.
  auto const& alias = assigned;
  // The reference names the same object, so the assignment returns early.
  assigned = alias;
  EXPECT_EQ(assigned.get<IntOption>(), 1);
}

// The emptied bags are not read again; the checks look at the receiving bag, which also loses what
// it held before.
TEST(OptionsTest, MoveTransfersValues) {
  auto source = Options{}.set<IntOption>(1).set<StringOption>("s");
  Options moved(std::move(source));
  EXPECT_EQ(moved.get<IntOption>(), 1);
  EXPECT_EQ(moved.get<StringOption>(), "s");

  Options target;
  target.set<DoubleOption>(2.0);
  target = std::move(moved);
  EXPECT_EQ(target.get<IntOption>(), 1);
  EXPECT_FALSE(target.has<DoubleOption>());
}

}  // namespace
WENDAX_CLOUD_INLINE_NAMESPACE_END
}  // namespace cloud
}  // namespace wendax

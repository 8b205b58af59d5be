/*
 * Checks that the collection owns its items: each item writes its name to a shared list when it is
 * destroyed, so that list shows when Delete, Clear and the collection's own destructor free them.
 * The list stands outside the inner block because it must outlive the collection.
 */
#include "platform/owned_collection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/exceptions.h"

namespace {

// Records its own destruction, to show who frees the items.
struct TItem {
  TItem(std::string name, std::vector<std::string>& freed) : name(std::move(name)), freed(freed) {}
  ~TItem() { freed.push_back(name); }
  std::string name;
  std::vector<std::string>& freed;
};

TEST(OwnedCollectionTest, KeepsOrderAndFreesWhatItDeletes) {
  std::vector<std::string> freed;
  {
    TOwnedCollection<TItem> items;
    // The reference stays usable after the pointer is handed over, since the item lives on the
    // heap and does not move.
    TItem& a = items.Append(std::make_unique<TItem>("a", freed));
    items.Append(std::make_unique<TItem>("b", freed));
    items.Append(std::make_unique<TItem>("c", freed));
    EXPECT_EQ(&items.At(0), &a);
    EXPECT_EQ(items.Count(), 3);

    items.Delete(1);
    EXPECT_EQ(freed, std::vector<std::string>{"b"});
    EXPECT_EQ(items.At(1).name, "c");
    EXPECT_EQ(&items.At(0), &a);  // other items stay where they were

    std::string order;
    for (const auto& item : items) order += item->name;
    EXPECT_EQ(order, "ac");

    EXPECT_THROW(items.At(2), EListError);
    EXPECT_THROW(items.Delete(-1), EListError);
    EXPECT_EQ(items.Count(), 2);
    items.Clear();
    EXPECT_EQ(items.Count(), 0);
    items.Append(std::make_unique<TItem>("d", freed));
  }
  // Delete freed "b", Clear freed "a" and "c" in list order, and the end of the block freed "d".
  EXPECT_EQ(freed, (std::vector<std::string>{"b", "a", "c", "d"}));
}

}  // namespace

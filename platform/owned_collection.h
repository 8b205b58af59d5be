#ifndef QNT_PLATFORM_OWNED_COLLECTION_H_
#define QNT_PLATFORM_OWNED_COLLECTION_H_

#include <memory>
#include <utility>
#include <vector>

#include "platform/exceptions.h"
#include "platform/text.h"

// An ordered list of items of one kind that the collection creates and frees.
// Item pointers stay valid until the item is deleted or the collection cleared.
template <typename T>
class TOwnedCollection {
 public:
  TOwnedCollection() = default;
  TOwnedCollection(const TOwnedCollection&) = delete;
  TOwnedCollection& operator=(const TOwnedCollection&) = delete;
  virtual ~TOwnedCollection() = default;

  int Count() const { return static_cast<int>(items_.size()); }
  // The item at a 0-based index; EListError outside.
  T& At(int index) const {
    if (index < 0 || index >= Count()) {
      throw EListError(StrFormat("List index out of bounds (%d)", index));
    }
    return *items_[static_cast<size_t>(index)];
  }
  // Takes ownership of `item`, appends it and returns it.
  T& Append(std::unique_ptr<T> item) {
    items_.push_back(std::move(item));
    return *items_.back();
  }
  void Delete(int index) {
    At(index);
    items_.erase(items_.begin() + index);
  }
  void Clear() { items_.clear(); }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::unique_ptr<T>> items_;
};

#endif  // QNT_PLATFORM_OWNED_COLLECTION_H_

#pragma once
// Bounded sets of recently seen event ids. They live as long as the process
// (or a session) and are filled while events pour in, so they keep their ids
// in flat tables rather than one heap node per id: a node allocated among a
// burst's short-lived memory would hold that memory's pages resident long
// after the burst is over.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vorn::acp::relay {

// The splitmix64 finaliser.
std::uint64_t mix64(std::uint64_t x);

// An event id as 32 bytes: the id itself when it is 64 lowercase hex
// characters (as our event reader keeps them), else the SHA-256 digest of
// the text, so any text can be stored.
using IdKey = std::array<std::uint8_t, 32>;
IdKey id_key(std::string_view id);

// A set of ids in two flat blocks: the ids, packed, and an open-addressing
// index into them (linear probing, at most half full). The index hash is
// keyed, so a flood of chosen ids cannot pile up in one run of slots.
class IdTable {
 public:
  // room: ids stored without growing; the table grows by doubling after.
  explicit IdTable(std::size_t room = 0);

  bool contains(const IdKey& key) const;
  // False when the key was there already.
  bool insert(const IdKey& key);
  // False when the key was not there.
  bool remove(const IdKey& key);
  // Empty, with a fresh hash key; the blocks are kept.
  void clear();
  std::size_t size() const { return size_; }

 private:
  static constexpr std::uint32_t kEmpty = 0;  // slots hold an id's position + 1

  std::size_t home(const IdKey& key) const;
  // The slot holding the key, or the empty slot where its probe ends.
  std::size_t probe(const IdKey& key) const;
  void grow();
  void erase_slot(std::size_t slot);

  std::vector<IdKey> ids_;
  std::vector<std::uint32_t> slots_;
  std::size_t size_ = 0;
  std::uint64_t hash_key_;
};

// The ids of the last capacity/2 to capacity new ids, in two generations:
// once the current one holds half the capacity it becomes the previous one
// and the generation before is forgotten.
class TwoGenDedup {
 public:
  // Reserved: both generations' tables are allocated (and touched) now, at
  // their full size, so inserting never allocates. Grown: they grow with
  // what they hold.
  enum class Tables { Grown, Reserved };

  explicit TwoGenDedup(std::size_t capacity, Tables tables = Tables::Grown);

  // False (and nothing stored) when the id is in either generation.
  bool insert(std::string_view id);
  void remove(std::string_view id);
  bool contains(std::string_view id) const;
  std::size_t capacity() const { return capacity_; }
  std::size_t current_size() const { return current_.size(); }
  std::size_t previous_size() const { return previous_.size(); }
  std::size_t size() const { return current_.size() + previous_.size(); }

 private:
  std::size_t capacity_;
  IdTable current_;
  IdTable previous_;
};

}  // namespace vorn::acp::relay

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

// An id's 64-bit fingerprint: its key hashed with a key of the set's own,
// so chosen ids cannot be made to share one. A set of fingerprints takes a
// quarter of the room of one of keys; two ids share a fingerprint with a
// chance of about 2^-64 (an id taken for one already held).
using Fingerprint = std::uint64_t;

// A set of ids in two flat blocks: the ids, packed, and an open-addressing
// index into them (linear probing, at most half full). The index hash is
// keyed, so a flood of chosen ids cannot pile up in one run of slots.
template <class Key>
class BasicIdTable {
 public:
  // room: ids stored without growing; the table grows by doubling after.
  explicit BasicIdTable(std::size_t room = 0);

  bool contains(const Key& key) const;
  // False when the key was there already.
  bool insert(const Key& key);
  // False when the key was not there.
  bool remove(const Key& key);
  // Empty, with a fresh hash key; the blocks are kept.
  void clear();
  std::size_t size() const { return size_; }

 private:
  static constexpr std::uint32_t kEmpty = 0;  // slots hold an id's position + 1

  std::size_t home(const Key& key) const;
  // The slot holding the key, or the empty slot where its probe ends.
  std::size_t probe(const Key& key) const;
  void grow();
  void erase_slot(std::size_t slot);

  std::vector<Key> ids_;
  std::vector<std::uint32_t> slots_;
  std::size_t size_ = 0;
  std::uint64_t hash_key_;
};

using IdTable = BasicIdTable<IdKey>;

// The ids of the last capacity/2 to capacity new ids, in two generations:
// once the current one holds half the capacity it becomes the previous one
// and the generation before is forgotten. Key: IdKey keeps each id whole,
// Fingerprint its fingerprint.
template <class Key>
class BasicTwoGenDedup {
 public:
  // Reserved: both generations' tables are allocated (and touched) now, at
  // their full size, so inserting never allocates. Grown: they grow with
  // what they hold.
  enum class Tables { Grown, Reserved };

  explicit BasicTwoGenDedup(std::size_t capacity, Tables tables = Tables::Grown);

  // False (and nothing stored) when the id is in either generation.
  bool insert(std::string_view id);
  void remove(std::string_view id);
  bool contains(std::string_view id) const;
  std::size_t capacity() const { return capacity_; }
  std::size_t current_size() const { return current_.size(); }
  std::size_t previous_size() const { return previous_.size(); }
  std::size_t size() const { return current_.size() + previous_.size(); }

 private:
  Key key_of(std::string_view id) const;

  std::size_t capacity_;
  std::uint64_t fingerprint_key_;  // for Fingerprint keys
  BasicIdTable<Key> current_;
  BasicIdTable<Key> previous_;
};

using TwoGenDedup = BasicTwoGenDedup<IdKey>;
using FingerprintDedup = BasicTwoGenDedup<Fingerprint>;

}  // namespace vorn::acp::relay

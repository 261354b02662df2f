/*
 * Remembers recently seen event ids in flat hash tables. Each id text becomes a 32-byte key, or a
 * 64-bit fingerprint of that key, and BasicIdTable stores it in a packed array that a separate
 * slot index points into. BasicTwoGenDedup pairs two such tables: new ids enter the current one,
 * lookups ask both, and a full current table replaces the previous one.
 */
#include "vorn-acp/src/relay/dedup.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <type_traits>
#include <utility>

#include "platform/encoding/hex.hpp"
#include "platform/nostr/crypto.hpp"

namespace vorn::acp::relay {

namespace {

std::uint64_t random_key() {
  std::array<std::uint8_t, 8> bytes{};
  std::uint64_t key = 0;
  if (platform::nostr::random_bytes(bytes)) {
    std::memcpy(&key, bytes.data(), sizeof key);
  } else {
    // The key only spreads the slots; a weak one costs speed, not safety.
    key = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return key;
}

constexpr std::size_t kFirstRoom = 16;

// Twice the room, rounded up to a power of two because home() masks with the size minus one: room
// 16 gives 32 slots, room 100 gives 256.
std::size_t slots_for(std::size_t room) { return std::bit_ceil(std::max<std::size_t>(2 * room, 8)); }

std::uint64_t hashed(std::uint64_t h, const IdKey& key) {
  for (std::size_t i = 0; i < key.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, key.data() + i, 8);
    h = mix64(h ^ word);
  }
  return h;
}

std::uint64_t hashed(std::uint64_t h, Fingerprint key) { return mix64(h ^ key); }

}  // namespace

std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

IdKey id_key(std::string_view id) {
  // Only lowercase hex is decoded; the same id in capitals is hashed as text and so counts as a
  // different key.
  if (platform::encoding::is_lower_hex(id, 64)) {
    if (auto bytes = platform::encoding::hex_decode_fixed<32>(id)) return *bytes;
  }
  return platform::nostr::sha256(id);
}

// ---- IdTable -------------------------------------------------------------------

template <class Key>
BasicIdTable<Key>::BasicIdTable(std::size_t room) : hash_key_(random_key()) {
  if (room == 0) return;
  // Value-initialised, so the pages are written (resident) now rather than
  // when the table fills.
  ids_.resize(room);
  slots_.resize(slots_for(room), kEmpty);
}

template <class Key>
std::size_t BasicIdTable<Key>::home(const Key& key) const {
  return static_cast<std::size_t>(hashed(hash_key_, key)) & (slots_.size() - 1);
}

template <class Key>
std::size_t BasicIdTable<Key>::probe(const Key& key) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(key);
  while (slots_[i] != kEmpty && ids_[slots_[i] - 1] != key) i = (i + 1) & mask;
  return i;
}

template <class Key>
bool BasicIdTable<Key>::contains(const Key& key) const {
  return size_ > 0 && slots_[probe(key)] != kEmpty;
}

template <class Key>
bool BasicIdTable<Key>::insert(const Key& key) {
  if (contains(key)) return false;
  // A table built with room 0 has no slots, and its first insert grows it here before probing.
  if (size_ == ids_.size() || 2 * (size_ + 1) > slots_.size()) grow();
  const std::size_t slot = probe(key);
  ids_[size_] = key;
  slots_[slot] = static_cast<std::uint32_t>(size_ + 1);
  ++size_;
  return true;
}

template <class Key>
bool BasicIdTable<Key>::remove(const Key& key) {
  if (size_ == 0) return false;
  const std::size_t slot = probe(key);
  if (slots_[slot] == kEmpty) return false;
  const std::size_t pos = slots_[slot] - 1;
  // Must come before the lookup of the last id below, since closing the gap may move that id's
  // slot.
  erase_slot(slot);
  // Keep the ids packed: the last one moves into the hole.
  const std::size_t last = size_ - 1;
  if (pos != last) {
    slots_[probe(ids_[last])] = static_cast<std::uint32_t>(pos + 1);
    ids_[pos] = ids_[last];
  }
  --size_;
  return true;
}

template <class Key>
void BasicIdTable<Key>::erase_slot(std::size_t hole) {
  // Backward-shift deletion: later entries of the run move up into the hole
  // when that keeps them reachable from their home slot.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t j = (hole + 1) & mask; slots_[j] != kEmpty; j = (j + 1) & mask) {
    // An entry may move only if the hole is not before its home. With 8 slots, take homes 2, 3, 2
    // in slots 2, 3, 4 and clear slot 2: the entry in 3 stays (0 < 1), the one in 4 moves to 2 (2
    // >= 2), and slot 4 ends up empty.
    const std::size_t from_home = (j - home(ids_[slots_[j] - 1])) & mask;
    if (from_home >= ((j - hole) & mask)) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = kEmpty;
}

template <class Key>
void BasicIdTable<Key>::grow() {
  // Room goes 0, 16, 32, 64. The index is rebuilt because a new mask changes the home slots; the
  // ids keep their positions.
  const std::size_t room = std::max(kFirstRoom, 2 * ids_.size());
  ids_.resize(room);
  slots_.assign(slots_for(room), kEmpty);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t pos = 0; pos < size_; ++pos) {
    std::size_t i = home(ids_[pos]);
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(pos + 1);
  }
}

template <class Key>
void BasicIdTable<Key>::clear() {
  std::fill(slots_.begin(), slots_.end(), kEmpty);
  size_ = 0;
  // A new key changes every home slot, which is fine only because the index has just been emptied.
  hash_key_ = random_key();
}

template class BasicIdTable<IdKey>;
template class BasicIdTable<Fingerprint>;

// ---- TwoGenDedup ---------------------------------------------------------------

namespace {

// Half the capacity is enough, as insert retires a generation once it reaches that size.
std::size_t room_for(std::size_t capacity, bool reserved) {
  return reserved ? std::max<std::size_t>(capacity / 2, 1) : 0;
}

}  // namespace

template <class Key>
BasicTwoGenDedup<Key>::BasicTwoGenDedup(std::size_t capacity, Tables tables)
    : capacity_(capacity),
      fingerprint_key_(std::is_same_v<Key, Fingerprint> ? random_key() : 0),
      current_(room_for(capacity, tables == Tables::Reserved)),
      previous_(room_for(capacity, tables == Tables::Reserved)) {}

template <class Key>
Key BasicTwoGenDedup<Key>::key_of(std::string_view id) const {
  if constexpr (std::is_same_v<Key, Fingerprint>) {
    // This key stays fixed for the set's lifetime, unlike the tables' hash keys, because
    // fingerprints in both generations must remain comparable.
    return hashed(fingerprint_key_, id_key(id));
  } else {
    return id_key(id);
  }
}

template <class Key>
bool BasicTwoGenDedup<Key>::insert(std::string_view id) {
  const Key key = key_of(id);
  // The previous generation is asked first, so an id found there is not stored again and lives in
  // at most one table.
  if (previous_.contains(key) || !current_.insert(key)) return false;
  // With capacity 8, the fourth new id triggers the swap: those four become the previous
  // generation, and the older ones are cleared. From then on the set holds 4 to 7 ids, unless some
  // are removed.
  if (current_.size() >= capacity_ / 2) {
    std::swap(current_, previous_);
    current_.clear();
  }
  return true;
}

template <class Key>
void BasicTwoGenDedup<Key>::remove(std::string_view id) {
  const Key key = key_of(id);
  current_.remove(key);
  previous_.remove(key);
}

template <class Key>
bool BasicTwoGenDedup<Key>::contains(std::string_view id) const {
  const Key key = key_of(id);
  return current_.contains(key) || previous_.contains(key);
}

// The member definitions are in this source file, so another key type needs its own instantiation
// here and a hashed() overload.
template class BasicTwoGenDedup<IdKey>;
template class BasicTwoGenDedup<Fingerprint>;

}  // namespace vorn::acp::relay

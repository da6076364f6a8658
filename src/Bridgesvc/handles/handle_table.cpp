/*
 * Stores each provider value in entries_ under a drawn non-zero number, while perOwner_ and
 * perUser_ count entries per holder so that Add can check its three limits. Lookup is the one
 * matching rule that Find, Remove and Add's context check all share. Every removal goes through
 * Erase, which keeps both counters in step with entries_; the bulk removals first collect numbers
 * and only then erase them.
 */
#include "bridgesvc/handle_table.h"

#include <vector>

namespace bridgesvc {

namespace {
// Draws per entry before giving up: with a working source a collision with a table of at most
// 2^16 entries is rare, so running out means the source is broken.
constexpr int kDraws = 16;
}  // namespace

std::uint32_t HandleTable::Add(HandleKind kind, std::uint64_t provider, std::uint32_t context, std::uint32_t owner,
                               std::uint32_t user) {
  // The limits are checked before any draw, so a refused Add uses up no random numbers.
  if (entries_.size() >= limit_ || OwnerSize(owner) >= ownerLimit_ || UserSize(user) >= userLimit_) return 0;
  // A context must come with context 0, and a key or hash must come with a non-zero one; a
  // mismatch either way is refused.
  if ((kind == HandleKind::Context) != (context == 0)) return 0;
  // A context entry stores context 0, so this finds the named number only if it is a context held
  // by the same owner.
  if (context != 0 && !Lookup(context, HandleKind::Context, 0, owner)) return 0;
  for (int i = 0; i < kDraws; ++i) {
    std::uint32_t n = 0;
    if (!random_ || !random_(n)) return 0;
    // A 0 or a number already in use costs one of the kDraws attempts; 0 stays free because it is
    // Add's failure result.
    if (n == 0 || entries_.count(n)) continue;
    entries_.emplace(n, Entry{kind, provider, context, owner, user});
    ++perOwner_[owner];
    ++perUser_[user];
    return n;
  }
  return 0;
}

const HandleTable::Entry* HandleTable::Lookup(std::uint32_t client, HandleKind kind, std::uint32_t context,
                                              std::uint32_t owner) const {
  auto it = entries_.find(client);
  if (it == entries_.end()) return nullptr;
  const Entry& e = it->second;
  if (e.kind != kind || e.context != context) return nullptr;
  if (e.owner != owner) return nullptr;
  return &e;
}

bool HandleTable::Find(std::uint32_t client, HandleKind kind, std::uint32_t context, std::uint32_t owner,
                       std::uint64_t& provider) const {
  const Entry* e = Lookup(client, kind, context, owner);
  if (!e) return false;
  provider = e->provider;
  return true;
}

bool HandleTable::Remove(std::uint32_t client, HandleKind kind, std::uint32_t context, std::uint32_t owner) {
  if (kind == HandleKind::Context || !Lookup(client, kind, context, owner)) return false;
  Erase(client);
  return true;
}

void HandleTable::CountOff(Counts& counts, std::uint32_t holder) {
  auto it = counts.find(holder);
  // A holder's key is erased when its count reaches zero, so CountOf answers 0 for it.
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

void HandleTable::Erase(std::uint32_t client) {
  auto it = entries_.find(client);
  if (it == entries_.end()) return;
  CountOff(perOwner_, it->second.owner);
  CountOff(perUser_, it->second.user);
  entries_.erase(it);
}

void HandleTable::RemoveContext(std::uint32_t context) {
  auto it = entries_.find(context);
  if (it == entries_.end() || it->second.kind != HandleKind::Context) return;
  // The context itself is erased along with its children; collecting first keeps the loop from
  // erasing while it iterates entries_.
  std::vector<std::uint32_t> doomed{context};
  for (const auto& e : entries_)
    if (e.second.context == context) doomed.push_back(e.first);
  for (std::uint32_t n : doomed) Erase(n);
}

std::vector<std::uint64_t> HandleTable::RemoveOwner(std::uint32_t owner) {
  std::vector<std::uint64_t> contexts;
  std::vector<std::uint32_t> doomed;
  for (const auto& e : entries_) {
    if (e.second.owner != owner) continue;
    doomed.push_back(e.first);
    if (e.second.kind == HandleKind::Context) contexts.push_back(e.second.provider);
  }
  for (std::uint32_t n : doomed) Erase(n);
  return contexts;
}

}  // namespace bridgesvc

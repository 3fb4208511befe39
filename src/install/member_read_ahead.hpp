#pragma once
// Reading many members of a package one after the other while the caller
// consumes them (module `plugins::packaging`).
//
// `read_members_ahead` runs `PackageArchive::read_into` for each member on a
// helper thread that fills a few buffers ahead of the caller (a stored
// member is read from the file straight into them): the file reads, the
// decompression and the CRC-32 check happen there, while the
// caller's `start` and `sink` (the digest's hash) run on the calling thread.
// The caller sees exactly what reading the members in a loop would show: the
// same pieces' bytes in the same order, and the first failure.
//
// Threads: the archive is used only by the helper while the call runs, and
// the call returns only after the helper has ended.

#include <cstddef>
#include <functional>
#include <span>

#include "install/package_archive.hpp"

namespace vorn::plugins::packaging {

/// Called on the calling thread before a member's content; its argument is
/// the member's index in the archive.
using MemberStart = std::function<void(std::size_t index)>;

/// Reads the members `order` lists, in that order: for each, `start(index)`
/// and then its content to `sink`. The result is the first failure: a
/// member's read error as `PackageArchive::read` gives it, after every
/// member before it was delivered whole, or the sink's error (not plain).
[[nodiscard]] Result<void, MemberError> read_members_ahead(PackageArchive& archive,
                                                           std::span<const std::size_t> order,
                                                           const MemberStart& start, const ContentSink& sink);

}  // namespace vorn::plugins::packaging

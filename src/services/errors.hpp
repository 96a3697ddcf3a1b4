#pragma once
// The errors callers of the services recognise by kind, through any wrapping.

#include "platform/error.hpp"

namespace tamsel::services {

inline constexpr platform::Sentinel ErrNotFound{"not found"};
// Declared for callers to map; no service operation returns it.
inline constexpr platform::Sentinel ErrForbidden{"forbidden"};
inline constexpr platform::Sentinel ErrConflict{"conflict"};
inline constexpr platform::Sentinel ErrInvalidMove{"invalid move"};
inline constexpr platform::Sentinel ErrInvalidImage{"invalid image"};
inline constexpr platform::Sentinel ErrInvalidAttachment{"invalid attachment"};
inline constexpr platform::Sentinel ErrAttachmentTooLarge{"attachment too large"};
inline constexpr platform::Sentinel ErrInvalidMirrorURL{"invalid mirror source URL"};
inline constexpr platform::Sentinel ErrMirrorHostNotAllowed{"mirror source host is not allowed"};
inline constexpr platform::Sentinel ErrMirrorUnreachable{"mirror source unreachable"};
inline constexpr platform::Sentinel ErrMirrorTokenRejected{"mirror source rejected the token"};
inline constexpr platform::Sentinel ErrMirrorUnexpectedResponse{"unexpected response from mirror source"};
inline constexpr platform::Sentinel ErrNotFoundOnMirror{"not found on mirror source"};

}  // namespace tamsel::services

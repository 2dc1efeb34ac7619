// Private to the scard area and its neighbours.
#pragma once

namespace platform::detail {

// Adds the texts of the SCARD_* codes to the system message table; once per process, at first use.
void RegisterScardMessages();

}  // namespace platform::detail

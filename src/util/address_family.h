// The address families a connection may use, as the user chooses them.
#pragma once

namespace voln {

enum class address_family { any, inet4, inet6 };

}  // namespace voln

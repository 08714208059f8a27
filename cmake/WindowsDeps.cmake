# The libraries of the Windows cross-build, found in the folder scripts/setup-windows.sh filled
# (DROVELIN_WIN_DEPS): everything static, so each .exe imports only system DLLs.

# The engine libraries that build for Windows, lowest layer first.
set(DROVELIN_WINDOWS_SUBSYSTEMS platform core protocol crypto relay discovery connect transfer app shell main)

# Common Windows headers: no min/max macros, no GDI, Windows 10 API level (WSAPoll and
# GetAdaptersAddresses need Vista or later).
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN NOGDI _WIN32_WINNT=0x0A00)

# The C99 printf of MinGW (%zu, %lld), not the old one of msvcrt. GCC still checks printf-like
# functions against msvcrt's rules on this target, so those checks are left to the Linux build,
# which compiles the same code.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
add_compile_options(-Wno-format)
# GCC 12 reports false overlaps inside std::string at -O3 (its -Wrestrict bug 105329).
add_compile_options(-Wno-restrict)
# The same compiler sees std::string members copied from a moved-from struct as maybe
# uninitialized at -O3 (a false alarm the Linux build, with the same code, does not raise).
add_compile_options(-Wno-maybe-uninitialized)

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${DROVELIN_WIN_DEPS})
find_package(OpenSSL 3 REQUIRED)
# A static libcrypto on Windows needs these system libraries.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)

# MinGW's zlib comes with an import library too; the static one keeps zlib1.dll out.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# libsodium's headers mark functions as DLL imports unless told the library is static; its
# random source is advapi32's.
find_path(SODIUM_INCLUDE_DIR sodium.h REQUIRED)
find_library(SODIUM_LIBRARY NAMES libsodium.a REQUIRED)
add_library(PkgConfig::SODIUM STATIC IMPORTED)
set_target_properties(PkgConfig::SODIUM PROPERTIES IMPORTED_LOCATION ${SODIUM_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${SODIUM_INCLUDE_DIR}
                      INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC=1
                      INTERFACE_LINK_LIBRARIES advapi32)

# cpp-httplib as the single header that carries its implementation (setup-windows.sh).
find_path(CPPHTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
add_library(PkgConfig::CPPHTTPLIB INTERFACE IMPORTED)
set_target_properties(PkgConfig::CPPHTTPLIB PROPERTIES
                      INTERFACE_INCLUDE_DIRECTORIES ${CPPHTTPLIB_INCLUDE_DIR}
                      INTERFACE_LINK_LIBRARIES "ws2_32;crypt32")

find_path(LIBDEFLATE_INCLUDE_DIR libdeflate.h REQUIRED)
find_library(LIBDEFLATE_LIBRARY NAMES libdeflate.a deflate REQUIRED)
add_library(PkgConfig::LIBDEFLATE STATIC IMPORTED)
set_target_properties(PkgConfig::LIBDEFLATE PROPERTIES IMPORTED_LOCATION ${LIBDEFLATE_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${LIBDEFLATE_INCLUDE_DIR})

find_path(ISAL_INCLUDE_DIR isa-l/crc.h REQUIRED)
find_library(ISAL_LIBRARY NAMES libisal.a REQUIRED)
add_library(PkgConfig::ISAL STATIC IMPORTED)
set_target_properties(PkgConfig::ISAL PROPERTIES IMPORTED_LOCATION ${ISAL_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${ISAL_INCLUDE_DIR})

# nlohmann/json is headers only; setup-windows.sh links just those headers into the folder.
find_path(NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp REQUIRED)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                      INTERFACE_INCLUDE_DIRECTORIES ${NLOHMANN_JSON_INCLUDE_DIR})

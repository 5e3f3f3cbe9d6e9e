# Third-party libraries, all from Debian packages (see scripts/setup).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(LibArchive REQUIRED)
find_package(LibXml2 REQUIRED)
# Image decoders of the BlurHash.
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
find_package(GIF REQUIRED)
find_package(CLI11 CONFIG QUIET)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBXSLT REQUIRED IMPORTED_TARGET libxslt)
pkg_check_modules(LIBCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
pkg_check_modules(LDAP REQUIRED IMPORTED_TARGET ldap)
pkg_check_modules(LASSO REQUIRED IMPORTED_TARGET lasso glib-2.0 gobject-2.0)

# The vyro program's allocator (Debian's libjemalloc2 ships the library
# under its versioned name only).
find_library(JEMALLOC_LIBRARY NAMES jemalloc libjemalloc.so.2 REQUIRED)

find_library(MAGIC_LIBRARY magic REQUIRED)
add_library(vyro_dep_magic INTERFACE)
target_link_libraries(vyro_dep_magic INTERFACE ${MAGIC_LIBRARY})

find_library(CMARK_GFM_LIBRARY cmark-gfm REQUIRED)
find_library(CMARK_GFM_EXT_LIBRARY cmark-gfm-extensions REQUIRED)
add_library(vyro_dep_cmark INTERFACE)
target_link_libraries(vyro_dep_cmark INTERFACE ${CMARK_GFM_EXT_LIBRARY} ${CMARK_GFM_LIBRARY})

if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
endif()

# Embedded search engine: roaring bitmaps, zstd blocks, Snowball stemmers.
find_path(ROARING_INCLUDE_DIR roaring/roaring.h REQUIRED)
find_library(ROARING_LIBRARY roaring REQUIRED)
add_library(vyro_dep_roaring INTERFACE)
target_include_directories(vyro_dep_roaring INTERFACE ${ROARING_INCLUDE_DIR})
target_link_libraries(vyro_dep_roaring INTERFACE ${ROARING_LIBRARY})

find_path(ZSTD_INCLUDE_DIR zstd.h REQUIRED)
find_library(ZSTD_LIBRARY zstd REQUIRED)
add_library(vyro_dep_zstd INTERFACE)
target_include_directories(vyro_dep_zstd INTERFACE ${ZSTD_INCLUDE_DIR})
target_link_libraries(vyro_dep_zstd INTERFACE ${ZSTD_LIBRARY})

find_path(STEMMER_INCLUDE_DIR libstemmer.h REQUIRED)
find_library(STEMMER_LIBRARY stemmer REQUIRED)
add_library(vyro_dep_stemmer INTERFACE)
target_include_directories(vyro_dep_stemmer INTERFACE ${STEMMER_INCLUDE_DIR})
target_link_libraries(vyro_dep_stemmer INTERFACE ${STEMMER_LIBRARY})

# Images of mail templates: libgd decodes, fits and encodes them.
find_path(GD_INCLUDE_DIR gd.h REQUIRED)
find_library(GD_LIBRARY gd REQUIRED)
add_library(vyro_dep_gd INTERFACE)
target_include_directories(vyro_dep_gd INTERFACE ${GD_INCLUDE_DIR})
target_link_libraries(vyro_dep_gd INTERFACE ${GD_LIBRARY})

# Time zones of schedules, from the system's time-zone database.
find_path(CCTZ_INCLUDE_DIR cctz/time_zone.h REQUIRED)
find_library(CCTZ_LIBRARY cctz REQUIRED)
add_library(vyro_dep_cctz INTERFACE)
target_include_directories(vyro_dep_cctz INTERFACE ${CCTZ_INCLUDE_DIR})
target_link_libraries(vyro_dep_cctz INTERFACE ${CCTZ_LIBRARY})

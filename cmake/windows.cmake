# The Windows build's own settings, included by the top-level CMakeLists
# when cross compiling with cmake/windows-x64.cmake.

# Static archives only: the libraries of the prefix, zlib from MinGW's folder
# (FindZLIB would otherwise take the import library of the DLL) and the C++
# runtime, so that the programs import system DLLs alone.
set(ZLIB_LIBRARY /usr/x86_64-w64-mingw32/lib/libz.a CACHE FILEPATH "" FORCE)
set(ZLIB_LIBRARY_RELEASE /usr/x86_64-w64-mingw32/lib/libz.a CACHE FILEPATH "" FORCE)
set(OPENSSL_USE_STATIC_LIBS ON)
add_link_options(-static)

add_compile_definitions(
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
  # The prefix's libraries are static: no DLL import declarations.
  U_STATIC_IMPLEMENTATION ZIP_STATIC
  # libphonenumber was built with its std::mutex lock; its headers must say so too.
  I18N_PHONENUMBERS_USE_STDMUTEX)
# Large objects (the test binary's sections).
add_compile_options(-Wa,-mbig-obj)
# ccache caches compiles that use the precompiled header only when GCC marks
# it in the preprocessed text.
if(KAVORIN_CCACHE)
  add_compile_options(-fpch-preprocess)
endif()

# libphonenumber's static archive needs what its shared library would have
# brought: protobuf-lite, the abseil pieces and ICU.
function(kavorin_windows_phonenumber_deps target)
  find_package(absl REQUIRED)
  find_library(KAVORIN_PROTOBUF_LITE protobuf-lite REQUIRED)
  find_library(KAVORIN_ICU_I18N icui18n REQUIRED)
  find_library(KAVORIN_ICU_UC icuuc REQUIRED)
  find_library(KAVORIN_ICU_DATA icudata REQUIRED)
  target_link_libraries(${target} INTERFACE
    ${KAVORIN_PROTOBUF_LITE} absl::node_hash_set absl::strings absl::synchronization
    ${KAVORIN_ICU_I18N} ${KAVORIN_ICU_UC} ${KAVORIN_ICU_DATA})
endfunction()

# What the static OpenSSL, libzip and httplib archives call: zlib and Windows.
set(KAVORIN_WINDOWS_SYSTEM_LIBS /usr/x86_64-w64-mingw32/lib/libz.a ws2_32 crypt32 advapi32 user32 bcrypt iphlpapi)

# Lays out beside the programs of a build folder (backend/, desktop/) the
# folders an installed copy has beside kavorin.exe: backend/ (migrations.ini
# and migrations/) and frontend/.
function(kavorin_stage_resources target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  add_custom_target(${target}_resources
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/backend
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/backend/migrations.ini
            ${dir}/backend/migrations.ini
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/backend/migrations
            ${dir}/backend/migrations
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/frontend ${dir}/frontend
    VERBATIM)
  add_dependencies(${target} ${target}_resources)
endfunction()

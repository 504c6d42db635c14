# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix).
#
# The posix thread model gives std::thread, std::mutex and std::condition_variable
# over winpthread.  libgcc, libstdc++ and winpthread are linked statically, so that a
# program or libmensa.dll needs only the DLLs every Windows has (KERNEL32, WS2_32,
# ADVAPI32, msvcrt, ...) and can be copied to a server as it is.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MVL_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MVL_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MVL_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${MVL_MINGW}-windres)
set(CMAKE_AR ${MVL_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${MVL_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${MVL_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 7 / Server 2008 R2 and later: WSAPoll, GetTickCount64, condition variables.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -Wl,-Bstatic,--whole-archive -lwinpthread -Wl,--no-whole-archive,-Bdynamic")

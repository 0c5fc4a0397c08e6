# Relauncher's CMake package, in the release zip as lib/cmake/Relauncher/.
# With the unpacked release on CMAKE_PREFIX_PATH (or Relauncher_DIR set to
# this folder):
#
#   find_package(Relauncher 1.0 CONFIG REQUIRED)
#   target_link_libraries(MyApp PRIVATE Relauncher::start)
#   relauncher_add_programs(MyApp DESTINATION tool INSTALL_DESTINATION App)
#
# Relauncher::start           relauncher_start.h, for the application's side
# Relauncher::Relauncher      Relauncher.exe of the build's processor
# Relauncher::RelauncherCheck RelauncherCheck.exe, beside it
#
# The programs are those of the processor the build is for: x86 for a 32-bit
# build, x64 for a 64-bit one. An ARM64 build takes the x86 programs, which
# Windows 10 and 11 on ARM run (Windows 11 on ARM runs the x64 ones too). Set
# RELAUNCHER_PROCESSOR to x86 or x64 before find_package to take the other
# (a 64-bit application may ship the 32-bit tool; RELAUNCHER_PROCESSOR=x64
# for an ARM64 application on Windows 11 only); Relauncher_PROCESSOR tells
# which were taken. The release has no programs for other processors, and
# the tool runs on Windows only: for those builds the package is not found,
# with a message that says why.
#
# MIT licence, like the programs and the header: LICENSE.txt, at the
# release's top, three folders above this file.
cmake_policy(PUSH)
cmake_policy(VERSION 3.16...3.28)

get_filename_component(_relauncher_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

# The programs for the processor the build is for: the compiler's own word
# where it gives one (MSVC, clang-cl), else the target system's when
# cross-compiling, else this machine's with the build's pointer size (a
# 32-bit build on 64-bit Windows). ARM64 takes x86: every Windows on ARM
# runs x86 programs, and only Windows 11 runs x64 ones.
function(_relauncher_processor out_var)
    set(processor "")
    foreach(language CXX C)
        if(CMAKE_${language}_COMPILER_ARCHITECTURE_ID)
            set(processor "${CMAKE_${language}_COMPILER_ARCHITECTURE_ID}")
            break()
        endif()
    endforeach()
    if(processor STREQUAL "")
        set(processor "${CMAKE_SYSTEM_PROCESSOR}")
    endif()
    string(TOUPPER "${processor}" processor)
    if(processor MATCHES "^(X86|I[3-6]86)$")
        set(${out_var} x86 PARENT_SCOPE)
    elseif(processor MATCHES "^(X64|AMD64|X86_64|EM64T)$")
        if(CMAKE_SIZEOF_VOID_P EQUAL 4)
            set(${out_var} x86 PARENT_SCOPE)
        else()
            set(${out_var} x64 PARENT_SCOPE)
        endif()
    elseif(processor MATCHES "^(ARM64|AARCH64|ARM64EC)$")
        set(${out_var} x86 PARENT_SCOPE)
    else()
        set(${out_var} "" PARENT_SCOPE)
    endif()
endfunction()

set(_relauncher_processor "")
if(NOT WIN32)
    set(_relauncher_problem "Relauncher is a Windows program, and this build is for ${CMAKE_SYSTEM_NAME}")
elseif(DEFINED RELAUNCHER_PROCESSOR AND NOT RELAUNCHER_PROCESSOR STREQUAL "")
    if(RELAUNCHER_PROCESSOR MATCHES "^(x86|x64)$")
        set(_relauncher_processor "${RELAUNCHER_PROCESSOR}")
    else()
        set(_relauncher_problem "RELAUNCHER_PROCESSOR is \"${RELAUNCHER_PROCESSOR}\": the release has programs for x86 and x64")
    endif()
else()
    _relauncher_processor(_relauncher_processor)
    if(_relauncher_processor STREQUAL "")
        set(_relauncher_problem
            "this build is for the processor \"${CMAKE_SYSTEM_PROCESSOR}\", and the release has programs for x86 and x64 only (set RELAUNCHER_PROCESSOR to x86 or x64 to ship one of those)")
    endif()
endif()

if(_relauncher_processor STREQUAL "")
    set(Relauncher_FOUND FALSE)
    set(Relauncher_NOT_FOUND_MESSAGE "${_relauncher_problem}.")
    unset(_relauncher_problem)
    unset(_relauncher_processor)
    unset(_relauncher_root)
    cmake_policy(POP)
    return()
endif()

foreach(_relauncher_file relauncher_start.h ${_relauncher_processor}/Relauncher.exe ${_relauncher_processor}/RelauncherCheck.exe)
    if(NOT EXISTS "${_relauncher_root}/${_relauncher_file}")
        set(Relauncher_FOUND FALSE)
        set(Relauncher_NOT_FOUND_MESSAGE "the release at ${_relauncher_root} has no ${_relauncher_file}: unpack the whole zip.")
        cmake_policy(POP)
        return()
    endif()
endforeach()

if(NOT TARGET Relauncher::start)
    add_library(Relauncher::start INTERFACE IMPORTED)
    set_target_properties(Relauncher::start PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${_relauncher_root}"
        INTERFACE_COMPILE_FEATURES cxx_std_17
        # AllowSetForegroundWindow
        INTERFACE_LINK_LIBRARIES user32)
endif()
foreach(_relauncher_program Relauncher RelauncherCheck)
    if(NOT TARGET Relauncher::${_relauncher_program})
        add_executable(Relauncher::${_relauncher_program} IMPORTED)
        set_target_properties(Relauncher::${_relauncher_program} PROPERTIES
            IMPORTED_LOCATION "${_relauncher_root}/${_relauncher_processor}/${_relauncher_program}.exe")
    endif()
endforeach()
set(Relauncher_PROCESSOR "${_relauncher_processor}")

# relauncher_add_programs(<target> DESTINATION <dir> [INSTALL_DESTINATION <dir>])
#
# Puts Relauncher.exe and RelauncherCheck.exe in <dir> below the folder of
# <target>'s file, each time <target> is built. The tool takes the folder two
# levels above its own as the package root, so for an application in
# <root>\App\ the destination is one folder deeper: DESTINATION tool gives
# <root>\App\tool\Relauncher.exe. With INSTALL_DESTINATION, the folder the
# target is installed to, install() puts them in <that folder>/<dir> too.
function(relauncher_add_programs target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION;INSTALL_DESTINATION" "")
    if(NOT TARGET "${target}")
        message(FATAL_ERROR "relauncher_add_programs: no target named \"${target}\"")
    endif()
    if(arg_UNPARSED_ARGUMENTS OR NOT DEFINED arg_DESTINATION OR arg_DESTINATION STREQUAL "")
        message(FATAL_ERROR "relauncher_add_programs: usage: relauncher_add_programs(<target> DESTINATION <dir> [INSTALL_DESTINATION <dir>])")
    endif()
    if(IS_ABSOLUTE "${arg_DESTINATION}")
        message(FATAL_ERROR "relauncher_add_programs: DESTINATION is a folder below the target's, not \"${arg_DESTINATION}\"")
    endif()
    set(programs $<TARGET_FILE:Relauncher::Relauncher> $<TARGET_FILE:Relauncher::RelauncherCheck>)
    add_custom_command(TARGET "${target}" POST_BUILD
        COMMAND "${CMAKE_COMMAND}" -E make_directory "$<TARGET_FILE_DIR:${target}>/${arg_DESTINATION}"
        COMMAND "${CMAKE_COMMAND}" -E copy_if_different ${programs} "$<TARGET_FILE_DIR:${target}>/${arg_DESTINATION}"
        COMMENT "Placing Relauncher.exe and RelauncherCheck.exe in ${arg_DESTINATION}"
        VERBATIM)
    if(DEFINED arg_INSTALL_DESTINATION)
        install(PROGRAMS ${programs} DESTINATION "${arg_INSTALL_DESTINATION}/${arg_DESTINATION}")
    endif()
endfunction()

unset(_relauncher_file)
unset(_relauncher_program)
unset(_relauncher_processor)
unset(_relauncher_root)
cmake_policy(POP)

# Qvconnector.Net.dll, the .NET interface (bindings/dotnet), built with Mono's C# compiler on
# Linux when it and Mono's .NET Framework 4.6.1 reference assemblies are present (Debian
# mono-mcs and mono-devel). It is compiled against those reference assemblies, the API level
# of .NET Standard 2.0 on .NET Framework, and check_netstandard.sh holds it to the types of
# .NET Standard 2.0, so .NET Framework 4.6.1 and later and current .NET both load it. TRACE is
# defined, so that the calls of its TraceSource (Instrument.Log) are compiled in.
#   target qvconnector_dotnet    bindings/dotnet/Qvconnector.Net.dll and its XML documentation
#   target qvconnector_nupkg     bindings/dotnet/Qvconnector.<version>.nupkg, which also takes
#                                the Windows DLL (QV_WINDOWS_DLL) and LICENSE
if(WIN32)
  return()
endif()
find_program(QV_MCS mcs)
set(QV_DOTNET_REFERENCE_DIR /usr/lib/mono/4.6.1-api CACHE PATH
  "Mono's reference assemblies that Qvconnector.Net.dll is compiled against")
if(NOT QV_MCS OR NOT EXISTS ${QV_DOTNET_REFERENCE_DIR}/mscorlib.dll)
  message(STATUS "No mcs or no ${QV_DOTNET_REFERENCE_DIR}/mscorlib.dll: no .NET assembly")
  return()
endif()

set(QV_DOTNET_DIR ${PROJECT_BINARY_DIR}/bindings/dotnet)
set(QV_DOTNET_ASSEMBLY ${QV_DOTNET_DIR}/Qvconnector.Net.dll)
set(QV_DOTNET_DOC ${QV_DOTNET_DIR}/Qvconnector.Net.xml)
set(source_dir ${PROJECT_SOURCE_DIR}/bindings/dotnet/src)
configure_file(${source_dir}/AssemblyInfo.cs.in ${QV_DOTNET_DIR}/AssemblyInfo.cs @ONLY)
set(sources ${source_dir}/Instrument.cs ${source_dir}/InstrumentException.cs ${source_dir}/TraceTap.cs
  ${source_dir}/WireLog.cs ${source_dir}/HostLookup.cs ${source_dir}/NativeMethods.cs
  ${source_dir}/UsbMac.cs ${QV_DOTNET_DIR}/AssemblyInfo.cs)
add_custom_command(OUTPUT ${QV_DOTNET_ASSEMBLY} ${QV_DOTNET_DOC}
  COMMAND ${QV_MCS} -target:library -nostdlib -noconfig
    -r:${QV_DOTNET_REFERENCE_DIR}/mscorlib.dll -r:${QV_DOTNET_REFERENCE_DIR}/System.dll -define:TRACE -optimize+ -warn:4 -warnaserror+
    -doc:${QV_DOTNET_DOC} -out:${QV_DOTNET_ASSEMBLY} ${sources}
  DEPENDS ${sources}
  COMMENT "Compiling Qvconnector.Net.dll"
  VERBATIM)
add_custom_target(qvconnector_dotnet ALL DEPENDS ${QV_DOTNET_ASSEMBLY})

set(QV_WINDOWS_DLL ${PROJECT_SOURCE_DIR}/build/windows/src/qvconnector.dll CACHE FILEPATH
  "The Windows DLL that the NuGet package carries (scripts/build_windows.sh)")
set(QV_NUPKG ${QV_DOTNET_DIR}/Qvconnector.${PROJECT_VERSION}.nupkg)
# pack.sh strips the native libraries it packs: the Linux one with this build's strip, the DLL
# with MinGW-w64's.
find_program(QV_MINGW_STRIP x86_64-w64-mingw32-strip)
if(NOT QV_MINGW_STRIP)
  set(QV_MINGW_STRIP x86_64-w64-mingw32-strip)
endif()
set(strip_program strip)
if(CMAKE_STRIP)
  set(strip_program ${CMAKE_STRIP})
endif()
add_custom_target(qvconnector_nupkg
  COMMAND ${PROJECT_SOURCE_DIR}/bindings/dotnet/pack.sh --version ${PROJECT_VERSION}
    --assembly ${QV_DOTNET_ASSEMBLY} --doc ${QV_DOTNET_DOC}
    --linux-library $<TARGET_FILE:qvconnector> --windows-library ${QV_WINDOWS_DLL}
    --strip ${strip_program} --windows-strip ${QV_MINGW_STRIP}
    --license ${PROJECT_SOURCE_DIR}/LICENSE --out ${QV_NUPKG}
  DEPENDS qvconnector_dotnet qvconnector
  COMMENT "Packing Qvconnector.${PROJECT_VERSION}.nupkg"
  VERBATIM)

# Mono cannot load a library built with a sanitizer, whose runtime must come first in the process:
# the sanitizer builds leave the .NET tests out.
if(QV_BUILD_TESTS AND TARGET qvsim AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  add_subdirectory(tests/dotnet)
endif()

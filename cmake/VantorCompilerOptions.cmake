# Warnings and sanitizers shared by every target of the project, and the measures that keep a clean build
# short (unity builds of the test programs, a faster linker): they live in the functions
# below, so a new folder gets them by using those functions.
include(CheckLinkerFlag)

add_library(vantor_options INTERFACE)
# -Wshadow=local is GCC's spelling; clang (the fuzz build) rejects it.
target_compile_options(vantor_options INTERFACE -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
                                                -Wnon-virtual-dtor -Wmismatched-tags -Wno-missing-field-initializers)
if(VANTOR_WARNINGS_AS_ERRORS)
    target_compile_options(vantor_options INTERFACE -Werror)
endif()
target_compile_definitions(vantor_options INTERFACE QT_NO_KEYWORDS)

# lld links the large debug builds of the tests several times faster than the default linker.
check_linker_flag(CXX -fuse-ld=lld VANTOR_HAVE_LLD)
if(VANTOR_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
endif()

if(VANTOR_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz build instruments every library too, not just the harnesses: without coverage inside the decoders
# libFuzzer only sees the harness's own few edges and cannot steer into the code under test.
if(VANTOR_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link
                        -fsanitize-coverage-ignorelist=${CMAKE_CURRENT_LIST_DIR}/fuzz-coverage-ignorelist.txt)
endif()

option(VANTOR_UNITY_BUILD "Compile the files of each test program in batches" OFF)
set(VANTOR_UNITY_BATCH_SIZE 8 CACHE STRING "Files per translation unit of a test program's unity build")

# vantor_area_library(NAME name LIBS ... [NO_CLANG_UBSAN]): a static library of every source in one folder.
# NO_CLANG_UBSAN: clang 14 cannot emit the folder's coroutines with UBSan on ("Cannot represent a difference
# across sections"); the fuzz build keeps ASan for them, and the GCC sanitizer build keeps both.
function(vantor_area_library)
    cmake_parse_arguments(A "NO_CLANG_UBSAN" "NAME" "LIBS" ${ARGN})
    file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    set(_compiled ${_sources})
    list(FILTER _compiled INCLUDE REGEX "\\.cpp$")
    if(_compiled)
        add_library(${A_NAME} STATIC ${_sources})
        target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(${A_NAME} PUBLIC ${A_LIBS} PRIVATE vantor_options)
        if(A_NO_CLANG_UBSAN AND VANTOR_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
            target_compile_options(${A_NAME} PRIVATE -fno-sanitize=undefined)
        endif()
    else()
        # A folder that has no sources yet still gives a target, so that its users link.
        add_library(${A_NAME} INTERFACE)
        target_include_directories(${A_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
        target_link_libraries(${A_NAME} INTERFACE ${A_LIBS})
    endif()
endfunction()

# vantor_add_test(NAME name DIR folder LIBS ... [GUI] [LABELS ...] [SEPARATE file ...] [TIMEOUT seconds]): one
# GoogleTest executable built from every .cpp in the folder, discovered by CTest when the tests run. Tests with
# a label the test presets exclude (see CMakePresets.json) run only in their own step. TIMEOUT is how long one
# of its tests may run (105 s unless given).
#
# With VANTOR_UNITY_BUILD the folder's files compile a few at a time as one translation unit, which shares
# the cost of the headers and of the template code every test file instantiates. Files in one batch share
# their anonymous namespaces: a helper whose name another file of the folder also defines at file scope makes
# the batch fail to compile. Rename one of them, or name the file under SEPARATE to compile it on its own.
function(vantor_add_test)
    cmake_parse_arguments(T "GUI" "NAME;DIR;TIMEOUT" "LIBS;LABELS;SEPARATE" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 105)
    endif()
    file(GLOB _sources CONFIGURE_DEPENDS ${T_DIR}/*.cpp ${T_DIR}/*.h)
    if(NOT _sources)
        return() # no tests in this folder yet
    endif()
    add_executable(${T_NAME} ${_sources} ${PROJECT_SOURCE_DIR}/tests/support/TestMain.cpp)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} vantor_test_support GTest::gtest GTest::gmock vantor_options)
    if(VANTOR_UNITY_BUILD)
        set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VANTOR_UNITY_BATCH_SIZE})
        # A test file's fixtures sit in anonymous namespaces; included into a batch's source, GCC takes the
        # file for a header and warns that the test classes derived from them have internal linkage.
        target_compile_options(${T_NAME} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
        foreach(_separate ${T_SEPARATE})
            set_source_files_properties(${T_DIR}/${_separate} TARGET_DIRECTORY ${T_NAME}
                                        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endforeach()
    endif()
    if(T_GUI)
        target_compile_definitions(${T_NAME} PRIVATE VANTOR_TEST_GUI=1)
        target_link_libraries(${T_NAME} PRIVATE Qt6::Gui)
    endif()
    # gtest_discover_tests flattens a multi-value ENVIRONMENT property (only the first variable would survive),
    # so every test command runs through `cmake -E env` instead.
    # The test program ends itself, and every process it started, after VANTOR_TEST_TIMEOUT seconds
    # (tests/support/TestMain.cpp); CTest's own time-out is only the backstop for a program that cannot.
    set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR
        "${CMAKE_COMMAND};-E;env;QT_QPA_PLATFORM=offscreen;VANTOR_SOURCE_DIR=${PROJECT_SOURCE_DIR};VANTOR_BINARY_DIR=${PROJECT_BINARY_DIR};VANTOR_NODE=${NODE_EXECUTABLE};VANTOR_TEST_TIMEOUT=${T_TIMEOUT}")
    math(EXPR _backstop "${T_TIMEOUT} + 15")
    set(_properties TIMEOUT ${_backstop})
    if(T_LABELS)
        list(APPEND _properties LABELS "${T_LABELS}")
    endif()
    gtest_discover_tests(${T_NAME}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES ${_properties})
endfunction()

# vantor_generated_qml_sources(target): the C++ that qmlcachegen writes for a QML module's files nests lambdas
# whose parameters repeat the enclosing ones' names; our shadowing warning is not for generated code.
function(vantor_generated_qml_sources target)
    get_target_property(_sources ${target} SOURCES)
    list(FILTER _sources INCLUDE REGEX "/\\.rcc/qmlcache/")
    if(_sources)
        set_source_files_properties(${_sources} PROPERTIES COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-shadow=local>)
    endif()
endfunction()

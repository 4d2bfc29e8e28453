/*
 * Runs the program's tests with one Qt application alive throughout, after child cleanup is set up
 * and GoogleTest has taken its flags.
 */
#include "tests/support/ChildProcessCleanup.h"

#include <gtest/gtest.h>

#if defined(VANTOR_TEST_GUI)
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
    VantorTest::endChildProcessesWithThisProcess();
    ::testing::InitGoogleTest(&argc, argv);
    TestApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

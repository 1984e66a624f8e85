// Qt comes from the distribution without ThreadSanitizer's instrumentation, so its locks (the
// posted-event queue, the offscreen platform's thread pool) are invisible and every hand-over
// through Qt looks like a race. In ThreadSanitizer builds of desk and of the tests that run
// Qt's event loop, reports whose stacks pass through Qt's libraries are dropped; races in
// desk, the host and the platform are still reported. Other builds compile nothing here.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so\n"
           "race:libQt6Gui.so\n"
           "race:libQt6Widgets.so\n";
}
#endif

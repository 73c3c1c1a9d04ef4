# ThreadSanitizer for everything in the build, for the tests that use threads
# (scripts/test builds only those). Findings fail the run.
add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
add_link_options(-fsanitize=thread)

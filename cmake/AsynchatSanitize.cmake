# AddressSanitizer + UndefinedBehaviorSanitizer for everything in the build.
# UBSan findings abort, so that a test run fails on them instead of printing.
add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

# The vendor whose key the tool removes, HKEY_CURRENT_USER\Software\<name>:
# the one place its name is written. The product's VendorKeyPath, its version
# resource and manifest (through the generated vendor.h and configure_file),
# the tests' own keys and the scripts (tools/lib/vendor.sh reads this line)
# all take it from here. tests/unit/entry_test.cpp spells the key out on its
# own, so that a slip here cannot hide a slip in the product.
set(RVK_VENDOR "Pelmarith, Inc.")

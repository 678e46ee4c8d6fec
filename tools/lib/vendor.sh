# shellcheck shell=bash
# Sourced: the vendor whose key the tool removes, as cmake/vendor.cmake
# writes it, for the scripts and the shell tests:
#   vendor_name  the vendor's name
#   vendor_key   Software\<vendor_name>, below HKEY_CURRENT_USER
#   vendor_stem  the name's first word: the tests name their own keys after
#                it, and the registry noise keeps off every such key
vendor_name=$(sed -n 's/^set(RVK_VENDOR "\(.*\)")$/\1/p' \
  "$(dirname "${BASH_SOURCE[0]}")/../../cmake/vendor.cmake")
if [[ -z $vendor_name ]]; then
  echo "tools/lib/vendor.sh: no set(RVK_VENDOR \"...\") in cmake/vendor.cmake" >&2
  exit 1
fi
# shellcheck disable=SC2034 # for the scripts that source this
{
  vendor_key="Software\\$vendor_name"
  vendor_stem=${vendor_name%%[ ,.]*}
}

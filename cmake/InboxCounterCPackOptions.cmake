# Read by cpack before it packs. Each package's synopsis is the first line of its own
# description (packaging/PACKAGE.description): without this the project's one summary would be
# put before every description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")

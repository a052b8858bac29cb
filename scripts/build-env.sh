# Sourced by the build scripts from the top of the tree: runs the set-up (which prints
# the JUCE folder last) and sets up the compiler cache and build parallelism.
juceDir="$(scripts/setup.sh | tail -n 1)"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"   # lets another clone of the tree reuse the cache
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"

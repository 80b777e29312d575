# Sourced by the scripts: what follows the machine (job counts, time limits) and installing the
# Debian packages that are missing, written once.

# Parallel jobs for building and testing: the cores there are, at most 4 for tests, since the
# end-to-end tests each start several processes of their own.
orbit_cores() { nproc; }
orbit_test_jobs() { echo "${ORBIT_TEST_JOBS:-$(( $(nproc) > 4 ? 4 : $(nproc) ))}"; }

# The one time limit a test gets, a guard against a hang and never a time a test waits for:
# 300 s on eight cores or more, growing as the cores get fewer (1200 s on two). FACTOR scales it
# for slower builds (the sanitizers).
orbit_test_timeout() {
  local factor="${1:-1}" cores
  cores=$(nproc)
  local scale=$(( cores >= 8 ? 1 : (8 + cores - 1) / cores ))
  echo $(( 300 * scale * factor ))
}

# orbit_apt_install PACKAGE...: installs those of the packages that are not installed yet,
# through apt-get, with sudo when not run as root.
orbit_apt_install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local as_root=()
  [ "$(id -u)" -ne 0 ] && as_root=(sudo)
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "${missing[@]}"
}

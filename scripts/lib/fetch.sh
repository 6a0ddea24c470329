# shellcheck shell=bash
# Fetching helpers for the scripts beside this folder; source it, do not run it.
#
# Everything fetched lands in a folder of the build tree: apt runs with a private sources list,
# private package lists and a private cache, and npm installs into a prefix with its own cache, so
# the system's apt configuration, npm's global folders and the user's home stay as they were.
#
# A fetch that fails prints what could not be fetched and returns kFetchFailed (75), so that a
# caller can tell "the network is not there" from "the build is broken".

readonly kFetchFailed=75

# fetch_failed WHAT: the message for a download that did not happen.
fetch_failed() {
  echo "netcheck: could not fetch $1 (no network access to it?)" >&2
  return "$kFetchFailed"
}

# private_apt DIR SOURCES_LINE...: writes the lines as DIR's only sources list and updates DIR's
# own package lists (once; remove DIR/lists to refresh). Afterwards `private_apt_get DIR ARGS...`
# runs apt-get against those lists, with an empty list of installed packages of its own, so that
# the candidate of a package is the newest in those lists whatever this machine has installed.
private_apt() {
  local dir=$1
  shift
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  touch "$dir/status"
  private_apt_config "$dir"
  local wanted
  wanted=$(printf '%s\n' "$@")
  if [ -f "$dir/sources.list" ] && [ "$(cat "$dir/sources.list")" = "$wanted" ] &&
    [ -f "$dir/lists/.updated" ]; then
    return 0
  fi
  printf '%s\n' "$wanted" > "$dir/sources.list"
  rm -f "$dir/lists/.updated"
  if ! private_apt_get "$dir" update > "$dir/update.log" 2>&1 ||
    grep -qE '^(W|E): (Failed to fetch|Some index files failed)' "$dir/update.log"; then
    sed 's/^/  /' "$dir/update.log" >&2
    fetch_failed "Debian's package lists ($(printf '%s; ' "$@" | sed 's/; $//'))"
    return
  fi
  touch "$dir/lists/.updated"
}

# The system's apt settings (proxies, date checks) hold for these runs too, but not its hooks: an
# update of these private lists must not start the system's own follow-up work (such as refreshing
# its software catalogue). APT_CONFIG is read before the parts folder, so it can point apt at a
# copy of that folder whose last file clears the hooks.
private_apt_config() {
  local dir=$1
  rm -rf "$dir/apt.conf.d"
  mkdir -p "$dir/apt.conf.d"
  [ -f /etc/apt/apt.conf ] && cp /etc/apt/apt.conf "$dir/apt.conf.d/000-apt.conf"
  cp /etc/apt/apt.conf.d/* "$dir/apt.conf.d/" 2> /dev/null || true
  printf '#clear %s;\n' APT::Update::Pre-Invoke APT::Update::Post-Invoke \
    APT::Update::Post-Invoke-Success DPkg::Pre-Invoke DPkg::Post-Invoke \
    > "$dir/apt.conf.d/zzzz-netcheck-no-hooks"
  printf 'Dir::Etc::parts "%s";\nDir::Etc::main "/dev/null";\n' "$dir/apt.conf.d" \
    > "$dir/apt.conf"
}

private_apt_get() {
  local dir=$1
  shift
  [ -f "$dir/apt.conf" ] || private_apt_config "$dir"
  APT_CONFIG="$dir/apt.conf" apt-get -q -o Dir::Etc::sourcelist="$dir/sources.list" \
    -o Dir::Etc::sourceparts=- \
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" \
    -o Dir::State::status="$dir/status" \
    -o Acquire::Retries=1 -o Acquire::http::Timeout=30 -o APT::Sandbox::User=root "$@"
}

# npm_fetch PREFIX PACKAGE@VERSION: installs one npm package into PREFIX/node_modules.
npm_fetch() {
  local prefix=$1 spec=$2
  mkdir -p "$prefix"
  if ! npm install --prefix "$prefix" --cache "$prefix/.npm-cache" --no-save --no-audit \
    --no-fund --no-update-notifier --loglevel=error --fetch-retries=1 \
    --fetch-timeout=60000 "$spec" > "$prefix/npm.log" 2>&1; then
    sed 's/^/  /' "$prefix/npm.log" >&2
    fetch_failed "the npm package $spec from the npm registry"
    return
  fi
}

# debian_source WORK NAME DEV_PACKAGE: unpacks Debian 12's source package NAME, at the version of
# the installed DEV_PACKAGE (the one the Linux build uses), with Debian's patches applied, into
# WORK/src; sets src to its folder. Returns kFetchFailed when it cannot be downloaded.
debian_source() {
  local work=$1 name=$2 version
  version=$(dpkg-query -W -f='${Version}' "$3" 2>/dev/null) ||
    { echo "netcheck: $3 is not installed; ./setup.sh installs it" >&2; return 1; }
  src=$work/src/$name-$version
  [ -f "$src/.unpacked" ] && return 0
  private_apt "$work/apt" \
    "deb-src http://deb.debian.org/debian bookworm main" \
    "deb-src http://deb.debian.org/debian bookworm-updates main" \
    "deb-src http://deb.debian.org/debian-security bookworm-security main" || return
  echo "Fetching Debian's source package $name $version"
  mkdir -p "$work/src/download"
  if ! (cd "$work/src/download" &&
    private_apt_get "$work/apt" source --download-only "$name=$version") \
    > "$work/src/$name.log" 2>&1; then
    sed 's/^/  /' "$work/src/$name.log" >&2
    fetch_failed "Debian's source package $name $version"
    return
  fi
  rm -rf "$src"
  dpkg-source -x "$work/src/download/${name}_${version#*:}.dsc" "$src" >> "$work/src/$name.log" 2>&1 ||
    { cat "$work/src/$name.log" >&2; return 1; }
  touch "$src/.unpacked"
}

# Node.js for the console page's toolchain. Sourced by the scripts (bash).
#
# The page's build tools (Vite 7, Vitest 3) need Node.js 20.19 or later
# (22.12 or later in the 22 line); Debian 12's own nodejs is 18. When the
# machine's Node.js is older or missing, setup installs the pinned Node.js from
# the npm registry's per-platform package (it carries the node binary), with a
# matching npm, into .tools/node of the project; every script puts that folder
# first on PATH. KESTROVA_NODE_DIR names another folder.

KESTROVA_NODE_VERSION=22.22.0
KESTROVA_NPM_VERSION=11.19.1

kestrova_node_dir() {
  echo "${KESTROVA_NODE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/.tools/node}"
}

# True when a version (v20.19.0 or 20.19.0) runs the page's toolchain.
node_version_supported() {
  local major minor rest
  IFS=. read -r major minor rest <<<"${1#v}"
  [[ $major =~ ^[0-9]+$ && $minor =~ ^[0-9]+$ ]] || return 1
  ((major == 20 && minor >= 19)) || ((major == 22 && minor >= 12)) || ((major >= 23))
}

kestrova_node_stamp() { echo "node@$KESTROVA_NODE_VERSION npm@$KESTROVA_NPM_VERSION"; }

# Puts the project's Node.js first on PATH when setup installed it.
use_project_node() {
  local dir
  dir=$(kestrova_node_dir)
  [ -x "$dir/bin/node" ] && [ -x "$dir/bin/npm" ] || return 0
  [ "$(cat "$dir/.installed" 2>/dev/null)" = "$(kestrova_node_stamp)" ] || return 0
  case ":$PATH:" in
    *":$dir/bin:"*) ;;
    *) PATH="$dir/bin:$PATH" ;;
  esac
  export PATH
}

# install_node_package DIR NODE_VERSION NPM_VERSION
# Fetches node-linux-<arch>@NODE_VERSION and npm@NPM_VERSION with the npm on
# PATH (the registry checks their integrity) and lays them out in DIR as
# bin/node, bin/npm, bin/npx and lib/node_modules/npm. DIR is replaced only
# once the new one is complete.
install_node_package() {
  local dir=$1 node_version=$2 npm_version=$3 arch work
  case "$(uname -m)" in
    x86_64 | amd64) arch=x64 ;;
    *)
      echo "setup: the npm registry carries no Node.js $node_version for $(uname -m);" \
        "install Node.js 20.19 or later and run again" >&2
      return 1
      ;;
  esac
  mkdir -p "$(dirname "$dir")"
  work=$(mktemp -d "$(dirname "$dir")/.node-install.XXXXXX")
  if ! (cd "$work" && npm pack --silent --no-fund --no-audit --loglevel=error \
    "node-linux-$arch@$node_version" "npm@$npm_version" >/dev/null); then
    rm -rf "$work"
    echo "setup: could not fetch Node.js $node_version from the npm registry; check the network, a proxy (https_proxy) and \`npm config get registry\`" >&2
    return 1
  fi
  mkdir -p "$work/root/lib/node_modules/npm"
  tar -xzf "$work/node-linux-$arch-$node_version.tgz" --no-same-owner --strip-components=1 -C "$work/root"
  tar -xzf "$work/npm-$npm_version.tgz" --no-same-owner --strip-components=1 -C "$work/root/lib/node_modules/npm"
  local tool
  for tool in npm npx; do
    cat >"$work/root/bin/$tool" <<EOF
#!/bin/sh
here=\$(dirname "\$(readlink -f "\$0")")
exec "\$here/node" "\$here/../lib/node_modules/npm/bin/$tool-cli.js" "\$@"
EOF
    chmod 755 "$work/root/bin/$tool"
  done
  if [ "$("$work/root/bin/node" --version)" != "v$node_version" ] ||
    [ "$("$work/root/bin/npm" --version)" != "$npm_version" ]; then
    rm -rf "$work"
    echo "setup: the fetched Node.js $node_version does not run here" >&2
    return 1
  fi
  echo "node@$node_version npm@$npm_version" >"$work/root/.installed"
  rm -rf "$dir.old"
  [ ! -e "$dir" ] || mv "$dir" "$dir.old"
  mv "$work/root" "$dir"
  rm -rf "$dir.old" "$work"
}

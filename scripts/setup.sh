#!/usr/bin/env bash
# Installs what the build, the tests, the static checks (scripts/lint.sh) and
# the analysis tools and the documentation site (scripts/docs.sh) need
# (Debian packages), skipping what is already there.
set -euo pipefail

packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
          libtomlplusplus-dev nlohmann-json3-dev libnetcdf-dev netcdf-bin
          python3 python3-dev python3-numpy python3-matplotlib python3-xarray python3-netcdf4
          python3-cftime python3-scipy python3-emcee python3-distributed python3-openturns
          pybind11-dev python3-pybind11 python3-setuptools python3-pip python3-venv
          parallel udunits-bin python3-jsonschema python3-yaml time
          clang-format clang-tidy shellcheck mypy libsundials-dev nettle-dev pkg-config
          python3-wheel python3-tqdm
          python3-sphinx python3-myst-parser python3-numpydoc python3-nbsphinx pandoc
          python3-nbclient python3-ipykernel)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

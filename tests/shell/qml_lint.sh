#!/bin/sh
# qmllint over the module's QML files, against the built module (its qmldir and type
# description), so ChatBackend and the module's own components resolve. Any warning
# fails; notes such as unused imports do not.
#
# The backend's meta-object names its integers "::std::int32_t", which the QML engine
# reads as int but qmllint cannot resolve; the linted copy of the type description names
# them int.
#   qml_lint.sh QMLLINT BUILT_MODULE_PARENT FILE...
set -eu
qmllint=$1
built=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -R "$built/Quorvel" "$work/"
sed -i 's/"::std::int32_t"/"int"/g' "$work/Quorvel/Tovin/plugin.qmltypes"
exec "$qmllint" -I "$work" "$@"

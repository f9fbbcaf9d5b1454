# Image of the local first-aid Kestrum server: Ubuntu 22.04, PostgreSQL 14 and the server
# package. A new container restores /dumps/latest.dump on its first start (marker /check).
FROM ubuntu:22.04

# Values of the Kestrum server package: change them here when the package changes.
ARG KESTRUM_KEY_URL=https://packages.kestrum.cloud/ubuntu/kestrum-archive-keyring.gpg
ARG KESTRUM_LIST_URL=https://packages.kestrum.cloud/ubuntu/jammy/kestrum.list
ARG KESTRUM_PACKAGE=kestrum-server
ARG KESTRUM_INSTALL=/opt/kestrum/bin/kestrum-install
ARG KESTRUM_SETUP=/opt/kestrum/bin/kestrum-setup
ARG KESTRUM_HOME=/opt/kestrum
ARG KESTRUM_PROGRAM=kestrum-server
ARG KESTRUM_MODULES=/opt/kestrum/modules
ARG KESTRUM_DB_USER=kestrum
ARG KESTRUM_DB_PASS=kestrum
ARG KESTRUM_DB_NAME=kestrum

ENV DEBIAN_FRONTEND=noninteractive \
    LANG=C.UTF-8 \
    LANGUAGE=ja_JP \
    TZ=Asia/Tokyo \
    HTTP_PORT=8000 \
    HTTP_HOST=http://localhost \
    DBPORT=5432 \
    DBHOST=127.0.0.1 \
    DBUSER=${KESTRUM_DB_USER} \
    DBPASS=${KESTRUM_DB_PASS} \
    DBNAME=${KESTRUM_DB_NAME} \
    STORAGE_PATH=/var/tmp \
    COB_LIBRARY_PATH=${KESTRUM_MODULES}

EXPOSE 8000

RUN apt-get update && apt-get -y upgrade \
 && apt-get install -y gnupg unzip wget syslinux-common

RUN wget -q -O /etc/apt/trusted.gpg.d/kestrum.gpg "${KESTRUM_KEY_URL}" \
 && wget -q -O /etc/apt/sources.list.d/kestrum.list "${KESTRUM_LIST_URL}" \
 && apt-get update && apt-get -y dist-upgrade \
 && apt-get install -y "${KESTRUM_PACKAGE}"

RUN "${KESTRUM_INSTALL}"

RUN apt-get install -y sudo vim

# One command per line and no "set -e": every step runs whether the one before succeeded.
RUN printf '%s\n' '#!/bin/bash' \
      'if [ ! -e /check ]; then' '  touch /check' '  /tmp/first.sh' 'else' '  /tmp/second.sh' 'fi' \
      > /tmp/entrypoint.sh \
 && printf '%s\n' '#!/bin/bash' \
      'sudo -u postgres /usr/lib/postgresql/14/bin/postgres -D /etc/postgresql/14/main/ &' \
      'sleep 10' \
      "${KESTRUM_SETUP} --noinstall" \
      'PGPASSWORD="$DBPASS" pg_restore -h "$DBHOST" -p "$DBPORT" -U "$DBUSER" -d "$DBNAME" --no-privileges --no-owner /dumps/latest.dump' \
      "cd ${KESTRUM_HOME}" \
      "DORVIK_MODE=1 HTML_INDEX=html/login.html ./${KESTRUM_PROGRAM}" \
      > /tmp/first.sh \
 && printf '%s\n' '#!/bin/bash' \
      'sudo -u postgres /usr/lib/postgresql/14/bin/postgres -D /etc/postgresql/14/main/ &' \
      'sleep 10' \
      "cd ${KESTRUM_HOME}" \
      "DORVIK_MODE=1 HTML_INDEX=html/login.html ./${KESTRUM_PROGRAM}" \
      > /tmp/second.sh \
 && chmod +x /tmp/entrypoint.sh /tmp/first.sh /tmp/second.sh

# The server runs in the background; the shell in the foreground keeps the container (started
# with a terminal) alive.
ENTRYPOINT ["/bin/bash", "-c", "/tmp/entrypoint.sh & exec /bin/bash"]

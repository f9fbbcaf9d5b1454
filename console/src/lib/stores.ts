// The page's copies of the server's records and the log text. The page holds no other
// state: everything shown follows these stores.
import { version } from '$app/environment';
import { writable } from 'svelte/store';
import type { Settings, Status } from './types';

export function defaultSettings(): Settings {
  return {
    host: '',
    apikey: '',
    user: '',
    pass: '',
    cert: '',
    certpass: '',
    ca: '',
    selfcert: '',
    selfcertpass: '',
    selfca: '',
    backupkey: '',
    backuppath: '',
    fatype: 'facloud',
    facloud: '',
    falocal: '',
    vmmemory: 2,
    vmstorage: 20,
    lastfacloud: '',
    lastfalocal: '',
    dorvikmode: 'normal',
    autodelete: false,
  };
}

export function defaultStatus(): Status {
  return {
    vm_status: '',
    server_status: '',
    backupdir_exists: '',
    backup_files: [],
    facloud_status: '',
    falocal_status: '',
    server_syskanris: [],
    last_server_syskanris: '',
    facloud_syskanris: [],
    last_facloud_syskanris: '',
    falocal_syskanris: [],
    last_falocal_syskanris: '',
    progress_message: '',
    podman_mode: '',
    backup_file: '',
  };
}

export const settings = writable<Settings>(defaultSettings());
// The settings as the server last gave them (a load or a "settings" event): what the page
// shows again when a save is refused.
export const storedSettings = writable<Settings>(defaultSettings());
// True once the server said it has no settings yet (a fresh installation).
export const firstRun = writable(false);

// Takes a record the server stored: the page's copy and the stored copy.
export function takeStoredSettings(value: Settings): void {
  storedSettings.set(value);
  settings.set(value);
  firstRun.set(false);
}
export const status = writable<Status>(defaultStatus());
export const logText = writable('');

// While the status store holds the record stored at the server's last save (drawn at once
// when the page opens, before the probe answers): that record's time, RFC 3339. "" once a
// probed record (the answer to GET /status, or a status event) has replaced it.
export const statusAsOf = writable('');
// Whether a probed record has arrived since the page opened.
export const statusFresh = writable(false);

// Puts a probed record into the status store.
export function setFreshStatus(value: Status): void {
  status.set(value);
  statusAsOf.set('');
  statusFresh.set(true);
}

// The version shown in the headers; the build writes the same text into _app/version.json.
export const VERSION = version;

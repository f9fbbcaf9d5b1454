// The records the console shares with the local server, keyed by their JSON names.

export interface Syskanri {
  kanricd: string;
  kanritbl: string;
}

// The settings record as settings.json holds it. The server keeps whatever keys it is sent,
// so a loaded record may carry keys this page does not know; they travel along unchanged.
export interface Settings {
  host: string;
  apikey: string;
  user: string;
  pass: string;
  cert: string;
  certpass: string;
  ca: string; // a key of the page only; the server stores it and nothing reads it
  selfcert: string;
  selfcertpass: string;
  selfca: string;
  backupkey: string;
  backuppath: string;
  fatype: string;
  facloud: string;
  falocal: string;
  vmmemory: number;
  vmstorage: number;
  lastfacloud: string;
  lastfalocal: string;
  dorvikmode: string;
  autodelete: boolean;
  [key: string]: unknown;
}

// The status record; times are RFC 3339 texts, "0001-01-01T00:00:00Z" when never set.
export interface Status {
  vm_status: string;
  server_status: string;
  backupdir_exists: string;
  backup_files: string[];
  facloud_status: string;
  falocal_status: string;
  server_syskanris: Syskanri[];
  last_server_syskanris: string;
  facloud_syskanris: Syskanri[];
  last_facloud_syskanris: string;
  falocal_syskanris: Syskanri[];
  last_falocal_syskanris: string;
  progress_message: string;
  podman_mode: string; // "native", "machine", or "" before podman was asked
  backup_file: string; // page-only
  [key: string]: unknown;
}

export type ToastKind = 'success' | 'error';

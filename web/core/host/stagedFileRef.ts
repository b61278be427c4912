// An SQL parameter that names a staged file: the host binds that file's text in its place, so a
// large stored file never travels inside a command's JSON.
export class StagedFileRef {
  readonly name: string;

  constructor(name: string) {
    this.name = name;
  }

  toJSON(): { stagedFile: string } {
    return { stagedFile: this.name };
  }
}

export class FakeBackend {}

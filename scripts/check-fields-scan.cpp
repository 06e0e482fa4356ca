// The compiler's view for scripts/check-fields.sh: parses product translation units
// with clang (flags from the build's compile_commands.json) and prints, one tab-separated
// line each,
//   F  field  declared-at  instances  record  path       every field of the shared
//                                                        record and its sub-records
//   A  R|W|RW[A]  field  at  function  node             every access to one of them
//   E  node  node                                       a function that uses another
// where R is a read, W a write, A a write of the whole object (a Snapshot<T> field counts
// as a field of type T: its publish() writes the whole record); "function" is the named function the access sits in
// (lambdas count as their enclosing function), "file::name" with the anonymous
// namespace left out, or "<global>" for an initialiser at namespace scope, and "node"
// its name in the call graph (qualified name, file::name when local to its file).
// Only code under the source directory is reported (not the library headers).
//
// Usage: check-fields-scan BUILD_DIR SRC_DIR RESOURCE_DIR file.cpp...
#include "clang/AST/ASTConsumer.h"
#include "clang/AST/ASTContext.h"
#include "clang/AST/DeclCXX.h"
#include "clang/AST/ExprCXX.h"
#include "clang/AST/ParentMapContext.h"
#include "clang/AST/RecursiveASTVisitor.h"
#include "clang/AST/StmtCXX.h"
#include "clang/Frontend/CompilerInstance.h"
#include "clang/Frontend/FrontendAction.h"
#include "clang/Tooling/ArgumentsAdjusters.h"
#include "clang/Tooling/CompilationDatabase.h"
#include "clang/Tooling/Tooling.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/raw_ostream.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace clang;

namespace {

std::string gSrcDir;  // real path of the source directory, with a trailing '/'

// kWhole: the object as a whole is written (assigned, copied over, or handed to code
// outside the product that may write it), so every member of a record is written too.
// kLocal: the member belongs to a variable of the function (a record copied out, or
// built before it is stored), not to an object reached through the shared record.
enum : unsigned { kRead = 1, kWrite = 2, kWhole = 4, kLocal = 8 };

class Scanner : public RecursiveASTVisitor<Scanner> {
public:
    explicit Scanner(ASTContext& ctx) : ctx_(ctx), sm_(ctx.getSourceManager()) {}

    bool shouldVisitTemplateInstantiations() const { return true; }

    // Collects the record tree below Works and prints its fields.
    bool collect()
    {
        const RecordDecl* works = nullptr;
        for (const NamedDecl* d : ctx_.getTranslationUnitDecl()->lookup(&ctx_.Idents.get("Works"))) {
            if (const auto* rd = dyn_cast<CXXRecordDecl>(d); rd && rd->getDefinition())
                works = rd->getDefinition();
        }
        if (!works) return true;  // accesses are still reported, by record and field name
        walk(works, "", false);
        for (const auto& [fd, info] : fields_) {
            const auto* rd = cast<RecordDecl>(fd->getParent()->getCanonicalDecl());
            int uses = instances_[rd];
            std::string type = "-";
            if (const RecordDecl* snap = snapshotOf(fd->getType()))
                type = recordName(snap);  // written whole by publish(): every member with it
            else if (const auto* rt = ctx_.getBaseElementType(fd->getType())->getAs<RecordType>();
                rt && walked_.count(cast<RecordDecl>(rt->getDecl()->getCanonicalDecl())))
                type = recordName(rt->getDecl());
            // A lock (a class with the capability attribute): taking it is not a write of the state.
            bool lock = false;
            if (const auto* rt = ctx_.getBaseElementType(fd->getType())->getAs<RecordType>())
                lock = rt->getDecl()->hasAttr<CapabilityAttr>();
            llvm::outs() << "F\t" << info.name << '\t' << where(fd->getLocation()) << '\t'
                         << (uses > 1 ? "many" : "one") << '\t' << recordName(rd) << '\t' << info.path
                         << '\t' << type << '\t' << (lock ? "lock" : "-") << '\n';
        }
        return true;
    }

    bool ours(SourceLocation loc) const { return inSource(loc); }

    bool VisitMemberExpr(MemberExpr* e)
    {
        const auto* fd = dyn_cast<FieldDecl>(e->getMemberDecl());
        if (fd) report(fd, use(e) | (ofLocal(e) ? kLocal : 0), e->getMemberLoc(), e);
        edge(e, dyn_cast<FunctionDecl>(e->getMemberDecl()), e->getMemberLoc());
        return true;
    }

    bool VisitDeclRefExpr(DeclRefExpr* e)
    {
        edge(e, dyn_cast<FunctionDecl>(e->getDecl()), e->getLocation());
        return true;
    }

    bool VisitCXXConstructExpr(CXXConstructExpr* e)
    {
        edge(e, e->getConstructor(), e->getBeginLoc());
        if (const CXXRecordDecl* rd = e->getConstructor()->getParent(); rd && rd->getDestructor())
            edge(e, rd->getDestructor(), e->getBeginLoc());
        return true;
    }

    // A function defined in product code, for the measures: where it starts and ends,
    // and whether a parameter is the whole record (Works* or Works&).
    bool VisitFunctionDecl(FunctionDecl* fd)
    {
        if (!fd->doesThisDeclarationHaveABody() || !inSource(fd->getLocation())) return true;
        if (const auto* md = dyn_cast<CXXMethodDecl>(fd); md && md->getParent()->isLambda()) return true;
        bool whole = false;
        for (const ParmVarDecl* p : fd->parameters()) {
            QualType t = p->getType();
            if (t->isPointerType() || t->isReferenceType()) t = t->getPointeeType();
            if (const auto* rd = t->getAsRecordDecl(); rd && rd->getName() == "Works") whole = true;
        }
        SourceRange r = fd->getSourceRange();
        std::string line = "D\t" + key(fd) + '\t' + where(r.getBegin()) + '\t' +
                           std::to_string(sm_.getPresumedLineNumber(sm_.getFileLoc(r.getEnd()))) + '\t' +
                           (whole ? "works" : "-") + '\n';
        if (printed_.insert(line).second) llvm::outs() << line;
        return true;
    }

    // True when the member's object is a local variable held by value (or an element or
    // member of one, a container's element included): a record the function builds or
    // copied (a parameter by value too), not the shared one. A reference or a pointer may
    // point into the shared record, so it is not local.
    static bool ofLocal(const MemberExpr* e)
    {
        const Expr* b = e->getBase();
        for (int guard = 0; guard < 64 && b; ++guard) {
            b = b->IgnoreParenImpCasts();
            if (const auto* m = dyn_cast<MemberExpr>(b)) {
                if (m->isArrow()) return false;
                b = m->getBase();
            } else if (const auto* a = dyn_cast<ArraySubscriptExpr>(b)) {
                b = a->getBase();
            } else if (const auto* oc = dyn_cast<CXXOperatorCallExpr>(b)) {
                if (oc->getOperator() != OO_Subscript || oc->getNumArgs() < 1) return false;
                b = oc->getArg(0);
            } else if (const auto* dr = dyn_cast<DeclRefExpr>(b)) {
                const auto* vd = dyn_cast<VarDecl>(dr->getDecl());
                return vd && vd->hasLocalStorage() && !vd->getType()->isReferenceType() &&
                       !vd->getType()->isPointerType();
            } else {
                return false;
            }
        }
        return false;
    }

    // A virtual function that is reached reaches every override of it.
    bool VisitCXXMethodDecl(CXXMethodDecl* md)
    {
        if (!inSource(md->getLocation())) return true;
        for (const CXXMethodDecl* base : md->overridden_methods()) {
            std::string line = "E\t" + key(base) + '\t' + key(md) + '\n';
            if (printed_.insert(line).second) llvm::outs() << line;
        }
        return true;
    }

    // A pointer to member (&Setup::EnableKeyb) can write the field wherever it goes.
    bool VisitUnaryOperator(UnaryOperator* u)
    {
        if (u->getOpcode() != UO_AddrOf) return true;
        if (const auto* dr = dyn_cast<DeclRefExpr>(u->getSubExpr()->IgnoreParens())) {
            if (const auto* fd = dyn_cast<FieldDecl>(dr->getDecl())) report(fd, kRead | kWrite, dr->getLocation(), u);
        }
        return true;
    }

private:
    struct FieldInfo {
        std::string name;  // Record::field
        std::string path;  // first path from Works (works->tuner.rigTx)
    };

    static std::string recordName(const RecordDecl* rd)
    {
        std::string n = rd->getQualifiedNameAsString();
        return n;
    }

    // A record of the tree: a plain struct of ours (no methods of its own, not a
    // template); wrappers such as At<T>, SharedText<N> and the mutexes are leaf fields.
    bool plainRecordOfOurs(const RecordDecl* rd) const
    {
        const auto* cxx = dyn_cast<CXXRecordDecl>(rd);
        if (!cxx || !cxx->getDefinition()) return false;
        cxx = cxx->getDefinition();
        if (isa<ClassTemplateSpecializationDecl>(cxx) || cxx->getDescribedClassTemplate()) return false;
        if (!inSource(cxx->getLocation())) return false;
        for (const CXXMethodDecl* m : cxx->methods())
            if (!m->isImplicit()) return false;
        return true;
    }

    // The record T of a Snapshot<T> field (values published and read whole, see
    // core/Shared.h) when T is a record of ours, else null. Its fields are fields of the
    // shared record like any other: read through read(), written through publish()
    // (the whole record) or update() (what the function given changes).
    const RecordDecl* snapshotOf(QualType t) const
    {
        const auto* rt = ctx_.getBaseElementType(t.getNonReferenceType())->getAs<RecordType>();
        const auto* tmpl = rt ? dyn_cast<ClassTemplateSpecializationDecl>(rt->getDecl()) : nullptr;
        if (!tmpl || tmpl->getSpecializedTemplate()->getName() != "Snapshot" || tmpl->getTemplateArgs().size() != 1 ||
            tmpl->getTemplateArgs()[0].getKind() != TemplateArgument::Type)
            return nullptr;
        const auto* inner = tmpl->getTemplateArgs()[0].getAsType()->getAsRecordDecl();
        const auto* cxx = dyn_cast_or_null<CXXRecordDecl>(inner);
        if (!cxx || !cxx->getDefinition() || isa<ClassTemplateSpecializationDecl>(cxx) || !inSource(cxx->getLocation()))
            return nullptr;
        return cxx->getDefinition();
    }

    void walk(const RecordDecl* rd, const std::string& path, bool many)
    {
        const auto* canon = cast<RecordDecl>(rd->getCanonicalDecl());
        instances_[canon] += many ? 2 : 1;
        bool first = !walked_.count(canon);
        walked_.insert(canon);
        for (const FieldDecl* fd : rd->getDefinition()->fields()) {
            std::string p = path.empty() ? fd->getNameAsString() : path + "." + fd->getNameAsString();
            if (first) fields_[fd->getCanonicalDecl()] = {recordName(canon) + "::" + fd->getNameAsString(), p};
            QualType t = fd->getType();
            bool array = t->isArrayType();
            QualType elem = ctx_.getBaseElementType(t);
            if (const auto* rt = elem->getAs<RecordType>()) {
                if (plainRecordOfOurs(rt->getDecl())) {
                    walk(rt->getDecl()->getDefinition(), p, many || array);
                } else if (const RecordDecl* snap = snapshotOf(t)) {
                    snapshots_.insert(cast<RecordDecl>(snap->getCanonicalDecl()));
                    walk(snap, p, many || array);
                }
            }
        }
    }

    bool inSource(SourceLocation loc) const
    {
        return real(sm_.getFileLoc(loc)).rfind(gSrcDir, 0) == 0;
    }

    std::string real(SourceLocation loc) const
    {
        PresumedLoc p = sm_.getPresumedLoc(loc);
        if (p.isInvalid()) return "";
        auto it = realCache_.find(p.getFilename());
        if (it != realCache_.end()) return it->second;
        llvm::SmallString<256> out;
        std::string r = llvm::sys::fs::real_path(p.getFilename(), out) ? p.getFilename() : std::string(out);
        realCache_[p.getFilename()] = r;
        return r;
    }

    std::string where(SourceLocation loc) const
    {
        loc = sm_.getFileLoc(loc);
        std::string f = real(loc);
        if (f.rfind(gSrcDir, 0) == 0) f = "src/" + f.substr(gSrcDir.size());
        return f + ":" + std::to_string(sm_.getPresumedLineNumber(loc)) + ":" +
               std::to_string(sm_.getPresumedColumnNumber(loc));
    }

    void report(const FieldDecl* fd, unsigned kind, SourceLocation loc, const Stmt* at)
    {
        const auto* rd = fd->getParent();
        if (!inSource(loc) || !(plainRecordOfOurs(rd) || snapshots_.count(cast<RecordDecl>(rd->getCanonicalDecl()))))
            return;
        std::string name = recordName(cast<RecordDecl>(rd->getCanonicalDecl())) + "::" + fd->getNameAsString();
        auto ctx = context(at);
        std::string line = std::string("A\t") + (kind & kRead ? "R" : "") + (kind & kWrite ? "W" : "") +
                           (kind & kWhole ? "A" : "") + (kind & kLocal ? "L" : "") + '\t' + name + '\t' + where(loc) + '\t' + ctx.first + '\t' +
                           ctx.second + '\n';
        if (printed_.insert(line).second) llvm::outs() << line;
    }

    // The first parent of a node (the AST of product code has one).
    DynTypedNode parent(const DynTypedNode& n)
    {
        auto ps = ctx_.getParents(n);
        return ps.empty() ? DynTypedNode() : ps[0];
    }
    template <class T>
    DynTypedNode parent(const T* n) { return parent(DynTypedNode::create(*n)); }

    // The named function an access sits in; lambdas belong to the function that holds them.
    static std::string plainName(const NamedDecl* d)
    {
        std::string name = d->getQualifiedNameAsString();
        const std::string anon = "(anonymous namespace)::";
        for (std::size_t p; (p = name.find(anon)) != std::string::npos;) name.erase(p, anon.size());
        return name;
    }

    std::string fileOf(const Decl* d) const
    {
        std::string file = where(d->getLocation());
        return file.substr(0, file.find(':'));
    }

    // The call graph's name of a function: its qualified name, or file::name when it
    // is not visible outside its file. Overloads share a node.
    std::string key(const FunctionDecl* fd) const
    {
        if (const FunctionDecl* def = fd->getDefinition()) fd = def;
        if (const FunctionDecl* pattern = fd->getTemplateInstantiationPattern()) fd = pattern;
        if (fd->isExternallyVisible()) return plainName(fd);
        return fileOf(fd) + "::" + plainName(fd);
    }

    // The named function a statement sits in (lambdas belong to the function that
    // holds them), or a marker: "<default>::field" for a default member initialiser or
    // a lock annotation of the record, "<global>" for a namespace-scope initialiser.
    // Returns {the name shown and used by the [settings] list, the call graph's name}.
    std::pair<std::string, std::string> context(const Stmt* s)
    {
        DynTypedNode n = DynTypedNode::create(*s);
        for (int guard = 0; guard < 10000; ++guard) {
            n = parent(n);
            if (n.getNodeKind().isNone()) break;
            if (const auto* fd = n.get<FunctionDecl>()) {
                const auto* md = dyn_cast<CXXMethodDecl>(fd);
                if (md && md->getParent()->isLambda()) continue;
                return {fileOf(fd) + "::" + plainName(fd), key(fd)};
            }
            if (const auto* fd = n.get<FieldDecl>()) return {"<default>::" + fd->getNameAsString(), "<default>"};
            if (const auto* vd = n.get<VarDecl>(); vd && vd->hasGlobalStorage() && !vd->isStaticLocal()) break;
        }
        return {"<global>", "<global>"};
    }

    // A use of a function (a call, its address, a constructor or destructor that runs).
    void edge(const Stmt* at, const FunctionDecl* callee, SourceLocation loc)
    {
        if (!callee || !inSource(loc)) return;
        if (const auto* md = dyn_cast<CXXMethodDecl>(callee); md && md->getParent()->isLambda()) return;
        std::string line = "E\t" + context(at).second + '\t' + key(callee) + '\n';
        if (printed_.insert(line).second) llvm::outs() << line;
    }

    static bool constPointee(QualType t)
    {
        if (t->isReferenceType() || t->isPointerType()) return t->getPointeeType().isConstQualified();
        return false;
    }

    // A reference or pointer of type t is made to the field: a write unless it is to const.
    static unsigned bindTo(QualType t)
    {
        if (t->isRValueReferenceType()) return kRead | kWrite;
        if (t->isReferenceType() || t->isPointerType()) return constPointee(t) ? kRead : kRead | kWrite;
        return kRead;  // a copy
    }

    // The argument index of e in a call, and the parameter type it meets.
    unsigned argumentUse(const FunctionDecl* fd, const Expr* const* args, unsigned n, const Expr* e,
                         unsigned shift, bool pointer)
    {
        for (unsigned i = 0; i < n; ++i) {
            if (args[i] != e) continue;
            if (!fd || i < shift) return kRead | kWrite | kWhole;
            unsigned pi = i - shift;
            if (pi >= fd->getNumParams()) return pointer ? kRead | kWrite | kWhole : kRead;  // variadic: by value
            QualType pt = fd->getParamDecl(pi)->getType();
            unsigned k = pointer ? (pt->isPointerType() && constPointee(pt) ? kRead : kRead | kWrite) : bindTo(pt);
            // Product code's own writes through the parameter are seen where they are;
            // a library function (memset, std::swap, std::sort) may write the whole.
            return (k & kWrite) && !inSource(fd->getLocation()) ? k | kWhole : k;
        }
        return kRead;
    }

    // What the use of a pointer to the field (or to its elements) does with it.
    unsigned pointerUse(const Expr* e)
    {
        for (;;) {
            if (constPointee(e->getType())) return kRead;
            DynTypedNode p = parent(e);
            if (const auto* c = p.get<ImplicitCastExpr>()) {
                e = c;
                continue;
            }
            if (const auto* pe = p.get<ParenExpr>()) {
                e = pe;
                continue;
            }
            if (const auto* co = p.get<ConditionalOperator>(); co && co->getCond() != e) {
                e = co;  // one of the two pointers chosen: where the result goes tells
                continue;
            }
            if (const auto* call = p.get<CallExpr>()) {
                unsigned shift = 0;
                if (const auto* oc = dyn_cast<CXXOperatorCallExpr>(call); oc && isa_and_nonnull<CXXMethodDecl>(oc->getDirectCallee()))
                    shift = 1;
                return argumentUse(call->getDirectCallee(), call->getArgs(), call->getNumArgs(), e, shift, true);
            }
            if (const auto* ce = p.get<CXXConstructExpr>())
                return argumentUse(ce->getConstructor(), ce->getArgs(), ce->getNumArgs(), e, 0, true);
            if (const auto* vd = p.get<VarDecl>()) return constPointee(vd->getType()) ? kRead : kRead | kWrite;
            if (const auto* b = p.get<BinaryOperator>()) {
                // Pointer arithmetic or a comparison keeps or drops the pointer.
                if (b->isAdditiveOp() || b->isAssignmentOp()) {
                    if (b->isAssignmentOp() && b->getRHS()->IgnoreParenImpCasts() == e->IgnoreParenImpCasts())
                        return constPointee(b->getLHS()->getType()) ? kRead : kRead | kWrite;
                    e = b;
                    continue;
                }
                return kRead;
            }
            if (const auto* u = p.get<UnaryOperator>()) {
                if (u->getOpcode() == UO_Deref) return use(u);
                if (u->getOpcode() == UO_LNot) return kRead;
                return kRead | kWrite;
            }
            if (const auto* a = p.get<ArraySubscriptExpr>()) return a->getBase() == e ? use(a) : kRead;
            if (p.get<IfStmt>() || p.get<WhileStmt>() || p.get<ForStmt>()) return kRead;
            return kRead | kWrite | kWhole;
        }
    }

    // What the parent of the lvalue e does with it: read, write, or both.
    unsigned use(const Expr* e)
    {
        DynTypedNode p = parent(e);
        if (const auto* pe = p.get<ParenExpr>()) return use(pe);
        if (const auto* c = p.get<ImplicitCastExpr>()) {
            switch (c->getCastKind()) {
            case CK_LValueToRValue:
            case CK_ToVoid:
                return kRead;
            case CK_NoOp:
            case CK_DerivedToBase:
            case CK_UncheckedDerivedToBase:
                return use(c);
            case CK_ArrayToPointerDecay: {
                DynTypedNode pp = parent(c);
                if (const auto* a = pp.get<ArraySubscriptExpr>(); a && a->getBase() == c) return use(a);
                return pointerUse(c);
            }
            default:
                return kRead;
            }
        }
        if (const auto* c = p.get<ExplicitCastExpr>()) {
            return c->isGLValue() ? use(c) : kRead;  // a cast to a reference: its use tells
        }
        if (const auto* m = p.get<MemberExpr>()) {
            if (m->getBase() != e) return kRead;
            if (m->isArrow()) return kRead;  // the pointer's value
            if (const auto* md = dyn_cast<CXXMethodDecl>(m->getMemberDecl())) {
                // A snapshot: publish() writes the whole record, update() what its function
                // changes (seen in that function), read() and generation() only read.
                if (snapshotOf(e->getType()) && md->getName() == "publish") return kWrite | kWhole;
                return md->isStatic() || md->isConst() ? kRead : kRead | kWrite;
            }
            return use(m) & ~kWhole;  // a member of the field: what is done with the member
        }
        if (const auto* oc = p.get<CXXOperatorCallExpr>()) {
            const auto* md = dyn_cast_or_null<CXXMethodDecl>(oc->getDirectCallee());
            if (md && oc->getNumArgs() > 0 && oc->getArg(0) == e) {
                if (md->isConst()) return kRead;
                OverloadedOperatorKind k = oc->getOperator();
                return k == OO_Equal ? kWrite | kWhole : kRead | kWrite | kWhole;
            }
            return argumentUse(oc->getDirectCallee(), oc->getArgs(), oc->getNumArgs(), e, md ? 1 : 0, false);
        }
        if (const auto* call = p.get<CallExpr>())
            return argumentUse(call->getDirectCallee(), call->getArgs(), call->getNumArgs(), e, 0, false);
        if (const auto* ce = p.get<CXXConstructExpr>())
            return argumentUse(ce->getConstructor(), ce->getArgs(), ce->getNumArgs(), e, 0, false);
        if (const auto* u = p.get<UnaryOperator>()) {
            if (u->isIncrementDecrementOp()) return kRead | kWrite | kWhole;
            if (u->getOpcode() == UO_AddrOf) return pointerUse(u);
            return kRead;
        }
        if (const auto* b = p.get<BinaryOperator>()) {
            if (b->getLHS() == e) {
                if (b->getOpcode() == BO_Assign) return kWrite | kWhole;
                if (b->isCompoundAssignmentOp()) return kRead | kWrite | kWhole;
                if (b->getOpcode() == BO_Comma) return kRead;
            }
            return kRead;
        }
        if (const auto* co = p.get<ConditionalOperator>()) return co->isGLValue() ? use(co) : kRead;
        if (p.get<ReturnStmt>()) {
            for (DynTypedNode n = p; !n.getNodeKind().isNone(); n = parent(n)) {
                if (const auto* fd = n.get<FunctionDecl>()) return bindTo(fd->getReturnType());
                if (const auto* le = n.get<LambdaExpr>()) return bindTo(le->getCallOperator()->getReturnType());
            }
            return kRead | kWrite;
        }
        if (const auto* vd = p.get<VarDecl>()) {
            // The hidden range variable of a range-for: the loop variable tells.
            if (vd->isImplicit()) {
                for (DynTypedNode n = parent(vd); !n.getNodeKind().isNone(); n = parent(n)) {
                    if (const auto* fr = n.get<CXXForRangeStmt>()) return bindTo(fr->getLoopVariable()->getType());
                    if (n.get<FunctionDecl>()) break;
                }
                return kRead | kWrite;
            }
            return bindTo(vd->getType());
        }
        if (const auto* fr = p.get<CXXForRangeStmt>()) return bindTo(fr->getLoopVariable()->getType());
        if (p.get<MaterializeTemporaryExpr>()) return kRead;
        if (p.get<LambdaExpr>()) return kRead | kWrite | kWhole;  // captured by reference
        if (const auto* il = p.get<InitListExpr>()) {
            // An element of a braced list that initialises a reference (rare) may write.
            return il->getType()->isReferenceType() ? kRead | kWrite : kRead;
        }
        return kRead;
    }

    ASTContext& ctx_;
    SourceManager& sm_;
    std::map<const FieldDecl*, FieldInfo> fields_;
    std::map<const RecordDecl*, int> instances_;
    std::set<const RecordDecl*> walked_;
    std::set<const RecordDecl*> snapshots_;  // the records held in a Snapshot<T> of the tree
    std::set<std::string> printed_;
    mutable std::map<std::string, std::string> realCache_;
};

class Consumer : public ASTConsumer {
public:
    void HandleTranslationUnit(ASTContext& ctx) override
    {
        Scanner s(ctx);
        if (!s.collect()) return;
        // Only our own declarations are walked, and only they get a parent map: the
        // library headers are most of each unit.
        std::vector<Decl*> ours;
        for (Decl* d : ctx.getTranslationUnitDecl()->decls())
            if (s.ours(d->getLocation())) ours.push_back(d);
        ctx.setTraversalScope(ours);
        s.TraverseAST(ctx);
    }
};

class Action : public ASTFrontendAction {
public:
    std::unique_ptr<ASTConsumer> CreateASTConsumer(CompilerInstance&, StringRef) override
    {
        return std::make_unique<Consumer>();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        llvm::errs() << "usage: check-fields-scan BUILD_DIR SRC_DIR RESOURCE_DIR file.cpp...\n";
        return 2;
    }
    std::string err;
    auto db = tooling::CompilationDatabase::loadFromDirectory(argv[1], err);
    if (!db) {
        llvm::errs() << "check-fields-scan: " << err << '\n';
        return 2;
    }
    llvm::SmallString<256> src;
    if (llvm::sys::fs::real_path(argv[2], src)) {
        llvm::errs() << "check-fields-scan: no directory " << argv[2] << '\n';
        return 2;
    }
    gSrcDir = std::string(src) + "/";
    std::vector<std::string> files(argv + 4, argv + argc);
    tooling::ClangTool tool(*db, files);
    // The build may use g++: keep its flags, drop its warnings (this is not a compile).
    tool.appendArgumentsAdjuster(tooling::getClangStripOutputAdjuster());
    tool.appendArgumentsAdjuster(tooling::getClangSyntaxOnlyAdjuster());
    tool.appendArgumentsAdjuster(
        [](const tooling::CommandLineArguments& args, StringRef) {
            tooling::CommandLineArguments out;
            for (const std::string& a : args)
                if (a != "-Werror" && a.rfind("-Werror=", 0) != 0 && a.rfind("-fsanitize", 0) != 0) out.push_back(a);
            return out;
        });
    tool.appendArgumentsAdjuster(tooling::getInsertArgumentAdjuster(
        {"-w", std::string("-resource-dir=") + argv[3]}, tooling::ArgumentInsertPosition::END));
    return tool.run(tooling::newFrontendActionFactory<Action>().get());
}
